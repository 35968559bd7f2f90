#pragma once

#include <cstdint>

namespace vesk {

// The process-wide pseudo-random generator, seeded from the clock at library
// start. Each draw is a non-negative 63-bit integer. Safe for concurrent use.
int64_t RandomInt63();

// Re-seeds the generator (library start and tests).
void SeedRandom(uint64_t seed);

}  // namespace vesk
