// The chunk-listing walk over a store of fuzzed keys, with fuzzed window
// ends (anywhere in the 64-bit range, or near today) and limits: no
// undefined behaviour, a bounded number of listings, and only names inside
// the window, each at most once, never more than the limit; and the same
// outcome with several windows in flight as with one after another.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/chunk/keys.h"
#include "vesk/storage/walk.h"

namespace {

class FakeLister : public vesk::PrefixLister {
 public:
  std::vector<std::string> keys;  // sorted
  std::atomic<size_t> listings = 0;
  vesk::Status ListNames(const std::string&, const std::string& prefix,
                         const std::function<vesk::Visit(const std::string&)>& visit) override {
    ++listings;
    for (const auto& k : keys) {
      if (k.compare(0, prefix.size(), prefix) == 0 && visit(k) == vesk::Visit::kStop) break;
    }
    return vesk::Status::OK();
  }
};

int64_t Take64(std::string_view& in) {
  uint64_t v = 0;
  const size_t n = std::min<size_t>(8, in.size());
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  in.remove_prefix(n);
  int64_t s;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

// Raw, or within 400 days after 2024-01-01 where keys are likely to match.
int64_t WindowEnd(int64_t raw, bool near) {
  if (!near) return raw;
  const int64_t span = 400 * 86400;
  return 1704067200 + ((raw % span) + span) % span;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const int64_t from_raw = Take64(in), to_raw = Take64(in);
  const int64_t max_raw = Take64(in);
  const uint8_t flags = in.empty() ? 0 : static_cast<uint8_t>(in[0]);
  if (!in.empty()) in.remove_prefix(1);

  vesk::Filter f;
  f.Objid = "cam42";
  f.StreamNum = flags >> 4;
  if (!(flags & 4)) f.TimeFrom = vesk::Time::FromUnix(WindowEnd(from_raw, flags & 1));
  f.TimeTo = vesk::Time::FromUnix(WindowEnd(to_raw, flags & 2));
  const int max_items = static_cast<int>(max_raw % 100000);

  // The rest: up to 64 keys, one a line.
  FakeLister l;
  while (!in.empty() && l.keys.size() < 64) {
    const auto nl = in.find('\n');
    l.keys.emplace_back(in.substr(0, nl));
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  }
  // A store holds each key once, in byte order.
  std::sort(l.keys.begin(), l.keys.end());
  l.keys.erase(std::unique(l.keys.begin(), l.keys.end()), l.keys.end());

  vesk::Result<vesk::Names> got = vesk::WalkChunks(f, max_items, l);
  // A century of month windows, then at most ten days and five hours.
  if (l.listings > 1300) __builtin_trap();
  vesk::WalkOptions several;
  several.windows = 3;
  vesk::Result<vesk::Names> again = vesk::WalkChunks(f, max_items, l, several);
  if (again.ok() != got.ok()) __builtin_trap();
  if (got.ok() ? *again != *got : again.status().message() != got.status().message()) {
    __builtin_trap();
  }
  if (!got.ok()) {
    if (got.status().message() != "vidozev: invalid chunk name") __builtin_trap();
    return 0;
  }
  if (got->size() > static_cast<size_t>(std::max(max_items, 0))) __builtin_trap();
  std::set<std::string> seen;
  for (const auto& name : *got) {
    if (!seen.insert(name).second) __builtin_trap();
    vesk::Result<vesk::Time> t = vesk::ChunkTimeToUTCTime(name);
    if (!t.ok() || *t > f.TimeTo) __builtin_trap();
    // 30 s of slack before the start; 128 bits keep the sum exact.
    if (!f.TimeFrom.IsUnset() && static_cast<__int128>(t->sec) + 30 < f.TimeFrom.sec) {
      __builtin_trap();
    }
  }
  return 0;
}
