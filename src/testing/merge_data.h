#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::testing {

// n bytes of a pattern that differs with seed (merge tests compare merged
// objects byte for byte with the concatenated sources).
std::string Bytes(size_t n, char seed);

// The compound chunk name of the sources with the given keys.
std::string CompoundName(std::vector<std::string> keys);

}  // namespace vesk::testing
