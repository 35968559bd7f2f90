#pragma once

#include "vesk/base/time.h"

namespace vesk {

// Source of the current time, replaceable in tests. Implementations are safe
// for concurrent use.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system's real-time clock; never freed.
const Clock& SystemClock();

}  // namespace vesk
