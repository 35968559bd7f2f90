// Chunk-name and mask parsing: ChunkTimeToUTCTime, GetPrefixFromMask,
// FilterNameByMask, key building and the prefix rule that listings rely on,
// and calendar conversion of any 64-bit Unix time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/chunk/keys.h"
#include "vesk/chunk/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // First line: a mask; the rest: a name.
  auto nl = in.find('\n');
  std::string_view mask = in.substr(0, nl);
  std::string_view name = nl == std::string_view::npos ? in : in.substr(nl + 1);

  vesk::Result<vesk::Time> t = vesk::ChunkTimeToUTCTime(name);
  if (t.ok()) (void)vesk::UTCTimeToChunkTime(*t);

  const std::string prefix = vesk::GetPrefixFromMask(mask);
  if (prefix.size() > mask.size() || mask.compare(0, prefix.size(), prefix) != 0) __builtin_trap();

  vesk::Result<bool> m = vesk::FilterNameByMask(mask, name);
  (void)m;

  if (size >= 8) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | data[i];
    // Any 64-bit Unix time: calendar fields and back give the same time.
    const int64_t raw = static_cast<int64_t>(bits);
    const vesk::CivilTime rc = vesk::ToCivil(raw);
    if (vesk::FromCivil(rc.year, rc.month, rc.day, rc.hour, rc.minute, rc.second) != raw) {
      __builtin_trap();
    }
    (void)vesk::CreatePrefix("o", 1, vesk::Time::FromUnix(raw), vesk::timeGran::Mon);
    (void)vesk::CheckFileTime(raw, ~raw, vesk::Time::FromUnix(raw ^ 1, 1));

    // A chunk key read back gives the time it was built from (whole seconds,
    // years 2000-2099).
    int64_t secs = static_cast<int64_t>(bits & 0x7fffffff);
    secs = 946684800 + secs % 3155760000;  // 2000..2099
    vesk::ChunkId c;
    c.Objid = std::string(name.substr(0, 16));
    c.StreamNum = data[0];
    c.Time = vesk::Time::FromUnix(secs);
    c.Codec = "mp4";
    const std::string key = vesk::CreateChunkPath(c);
    vesk::Result<vesk::Time> back = vesk::ChunkTimeToUTCTime(key);
    if (c.Objid.find('/') == std::string::npos && (!back.ok() || back->sec != secs)) {
      __builtin_trap();
    }
    for (auto g :
         {vesk::timeGran::Mon, vesk::timeGran::Day, vesk::timeGran::Hour, vesk::timeGran::None}) {
      const std::string p = vesk::CreatePrefix(c.Objid, c.StreamNum, c.Time, g);
      if (key.compare(0, p.size(), p) != 0) __builtin_trap();
    }
  }
  return 0;
}
