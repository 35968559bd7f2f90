/*
 * Makes repeatable test bytes and compound chunk names for merge tests.
 */
#include "testing/merge_data.h"

#include <algorithm>

#include "vesk/chunk/grouping.h"

namespace vesk::testing {

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  // The i / 7 term stretches the pattern's period from 256 bytes to 896.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 7);
  return s;
}

std::string CompoundName(std::vector<std::string> keys) {
  // Sorted, so the caller's order does not affect the name.
  std::sort(keys.begin(), keys.end());
  std::vector<ChunkId> parts(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) parts[i].ChunkName = keys[i];
  return GetCompoundChunkName(parts);
}

}  // namespace vesk::testing
