/*
 * Provides one shared Clock that asks Time::Now() afresh on each call.
 */
#include "vesk/base/clock.h"

namespace vesk {
namespace {
class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock kClock;
  return kClock;
}

}  // namespace vesk
