/*
 * Keeps one 64-bit Mersenne Twister behind a mutex, built and clock-seeded on first use, so draws
 * work even before SeedRandom is called.
 */
#include "vesk/base/random.h"

#include <mutex>
#include <random>

#include "vesk/base/time.h"

namespace vesk {
namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine;
  Generator() {
    Time now = Time::Now();
    engine.seed(static_cast<uint64_t>(now.sec) * 1'000'000'000ULL +
                static_cast<uint64_t>(now.nsec));
  }
};

Generator& Gen() {
  static Generator gen;
  return gen;
}

}  // namespace

int64_t RandomInt63() {
  Generator& g = Gen();
  std::lock_guard<std::mutex> lock(g.mu);
  // Dropping one of the 64 bits keeps the result non-negative.
  return static_cast<int64_t>(g.engine() >> 1);
}

void SeedRandom(uint64_t seed) {
  Generator& g = Gen();
  std::lock_guard<std::mutex> lock(g.mu);
  g.engine.seed(seed);
}

}  // namespace vesk
