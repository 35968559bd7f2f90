#pragma once

#include <atomic>
#include <cstdint>

#include "vesk/base/clock.h"

namespace vesk::testing {

// A clock that reads whatever Unix second a test sets (by default
// 2024-03-05T07:08:09Z). Safe for concurrent use.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_seconds = 1709622489) : now(unix_seconds) {}
  Time Now() const override { return Time::FromUnix(now.load()); }

  std::atomic<int64_t> now;
};

}  // namespace vesk::testing
