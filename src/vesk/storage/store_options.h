#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vesk/auth/credentials.h"
#include "vesk/base/clock.h"
#include "vesk/base/decimal.h"
#include "vesk/base/env.h"
#include "vesk/base/status.h"
#include "vesk/http/retry.h"
#include "vesk/http/transport.h"
#include "vesk/storage/diagnostics.h"
#include "vesk/storage/walk.h"

namespace vesk {

// What a cloud store is built from besides its environment: one record for
// every store, so that programs, tests and benchmarks swap any piece. New
// hands its caller's record to the store it makes.
struct StoreOptions {
  // Null: the process-wide transport for the store's own CA settings
  // (TransportFor).
  std::shared_ptr<http::Transport> transport;
  std::optional<http::RetryPolicy> retry;  // unset: the store's own policy
  const Clock* clock = nullptr;            // null: SystemClock()
  // Replaces the store's own credential lookup; unset: the store's chain.
  std::function<Result<auth::Credentials>()> credentials;
  // Receives the store's diagnostics; unset: they are dropped.
  Diagnostics diagnostics;
  // How many windows a chunk listing (ListChunks, and so DeleteChunks) lists
  // at once; unset: the environment's STORAGE_LIST_WINDOWS (ListWindows).
  std::optional<int> list_windows;

  // `transport`, or the shared one for the CA bundle that `env` names for a
  // store whose clients read `ca` settings.
  std::shared_ptr<http::Transport> TransportFor(const EnvLookup& env, http::CaSettings ca) const {
    return transport ? transport : http::SharedTransport(http::TransportOptionsFromEnv(env, ca));
  }
  const Clock& ClockOrDefault() const { return clock != nullptr ? *clock : SystemClock(); }
  // `list_windows`, else STORAGE_LIST_WINDOWS of `env`: a whole number, at
  // most kMaxListWindows (more is taken as that many). Unset, unreadable or
  // below 1: kDefaultListWindows, since a store's constructor may have no
  // way to fail.
  int ListWindows(const EnvLookup& env) const {
    int64_t n = list_windows.value_or(0);
    if (!list_windows &&
        ParseDecimal(EnvOr(env, "STORAGE_LIST_WINDOWS"), &n) != DecimalError::kNone) {
      n = 0;
    }
    if (n < 1) return kDefaultListWindows;
    return static_cast<int>(std::min<int64_t>(n, kMaxListWindows));
  }
  http::RetryPolicy RetryOr(const http::RetryPolicy& store_default) const {
    return retry ? *retry : store_default;
  }
};

}  // namespace vesk
