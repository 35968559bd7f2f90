#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "vesk/auth/credentials.h"
#include "vesk/base/clock.h"
#include "vesk/base/status.h"
#include "vesk/http/retry.h"
#include "vesk/http/transport.h"

namespace vesk {

// What a cloud store is built from besides its environment: one record for
// every store, so that tests and benchmarks swap any piece. The defaults
// are what New uses.
struct StoreOptions {
  std::shared_ptr<http::Transport> transport;  // null: http::DefaultTransport()
  std::optional<http::RetryPolicy> retry;      // unset: the store's own policy
  const Clock* clock = nullptr;                // null: SystemClock()
  // Replaces the store's own credential lookup; unset: the store's chain.
  std::function<Result<auth::Credentials>()> credentials;

  std::shared_ptr<http::Transport> TransportOrDefault() const {
    return transport ? transport : http::DefaultTransport();
  }
  const Clock& ClockOrDefault() const { return clock != nullptr ? *clock : SystemClock(); }
  http::RetryPolicy RetryOr(const http::RetryPolicy& store_default) const {
    return retry ? *retry : store_default;
  }
};

}  // namespace vesk
