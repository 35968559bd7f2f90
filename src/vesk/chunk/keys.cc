#include "vesk/chunk/keys.h"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "vesk/base/random.h"

namespace vesk {
namespace {

// Keeps the result in the 0..99 that Put2 needs: 2024 gives 24, and -1 gives 99 rather than a
// negative remainder.
int TwoDigitYear(int64_t year) {
  int64_t y = year % 100;
  if (y < 0) y += 100;
  return static_cast<int>(y);
}

// Appends n (0..99) as two digits.
void Put2(std::string& out, int n) {
  out.push_back(static_cast<char>('0' + n / 10));
  out.push_back(static_cast<char>('0' + n % 10));
}

void PutStream(std::string& out, int64_t stream) {
  char buf[24];
  // Two is a minimum width: 7 becomes "07" and 123 stays "123". The buffer holds any 64-bit value
  // with its sign and terminator.
  int n = std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(stream));
  out.append(buf, static_cast<size_t>(n));
}

void PutDay(std::string& out, const CivilTime& c) {
  Put2(out, TwoDigitYear(c.year));
  Put2(out, c.month);
  Put2(out, c.day);
}

// Go's strconv.Atoi on a two-character field: optional sign, then digits.
bool ParseField(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // A sign with no digit after it is not a number.
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace

std::string UTCTimeToChunkTime(Time t) {
  CivilTime c = ToCivil(t.sec);
  std::string out;
  out.reserve(12);
  PutDay(out, c);
  Put2(out, c.hour);
  Put2(out, c.minute);
  Put2(out, c.second);
  return out;
}

std::string CreateChunkPath(const ChunkId& chunk) {
  if (!chunk.ChunkName.empty()) return chunk.ChunkName;
  CivilTime c = ToCivil(chunk.Time.sec);
  std::string out;
  out.reserve(chunk.Objid.size() + chunk.Codec.size() + 32);
  out += chunk.Objid;
  out += '/';
  PutStream(out, chunk.StreamNum);
  out += '/';
  PutDay(out, c);
  out += '/';
  Put2(out, c.hour);
  out += '/';
  out += UTCTimeToChunkTime(chunk.Time);
  out += '.';
  out += chunk.Codec;
  return out;
}

std::string CreatePrefix(std::string_view objid, int64_t stream_num, Time t, timeGran g) {
  // Without a time there is no day or hour to name, so the prefix falls back to the whole stream.
  if (t.IsUnset()) g = timeGran::None;
  return CreateWindowPrefix(objid, stream_num, t, g);
}

std::string CreateWindowPrefix(std::string_view objid, int64_t stream_num, Time t, timeGran g) {
  std::string out(objid);
  out += '/';
  PutStream(out, stream_num);
  // Returns before the next slash is added, which keeps the prefix from ending in "/".
  if (g == timeGran::None) return out;
  CivilTime c = ToCivil(t.sec);
  out += '/';
  switch (g) {
    case timeGran::Hour:
      PutDay(out, c);
      out += '/';
      Put2(out, c.hour);
      break;
    case timeGran::Day:
      PutDay(out, c);
      break;
    case timeGran::Mon:
      Put2(out, TwoDigitYear(c.year));
      Put2(out, c.month);
      break;
    case timeGran::None:
      break;
  }
  return out;
}

Result<Time> ChunkTimeToUTCTime(std::string_view chunk_name) {
  // Base name as path.Base gives it.
  std::string_view base = chunk_name;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) {
    base = ".";
  } else if (base != "/") {
    // memrchr scans a word at a time; a listing's paths are long.
    if (const void* slash = ::memrchr(base.data(), '/', base.size())) {
      base.remove_prefix(static_cast<size_t>(static_cast<const char*>(slash) - base.data()) + 1);
    }
  }
  if (base.size() < 12) {
    return Status(StatusCode::kInvalidChunkName, "vidozev: invalid chunk name");
  }
  int64_t f[6];
  for (int i = 0; i < 6; ++i) {
    const char hi = base[static_cast<size_t>(i) * 2];
    const char lo = base[static_cast<size_t>(i) * 2 + 1];
    // Two digits, as every key spells them, need no general parse.
    if (hi >= '0' && hi <= '9' && lo >= '0' && lo <= '9') {
      f[i] = (hi - '0') * 10 + (lo - '0');
    } else if (!ParseField(base.substr(static_cast<size_t>(i) * 2, 2), f[i])) {
      f[i] = 0;
    }
  }
  return Time::FromUnix(FromCivil(f[0] + 2000, f[1], f[2], f[3], f[4], f[5]));
}

std::string GetPrefixFromMask(std::string_view mask) {
  auto i = mask.rfind('/');
  if (i == std::string_view::npos || i == 0) return "";
  return std::string(mask.substr(0, i - 1));
}

bool CheckFileTime(int64_t from, int64_t to, Time last_modified) {
  // Compared as (seconds, nanoseconds) pairs: no scaling to nanoseconds,
  // which would overflow for bounds far from now.
  const Time from_t = Time::FromUnix(from);
  const Time to_t = Time::FromUnix(to);
  return (from == 0 || last_modified > from_t) && (to == 0 || last_modified < to_t);
}

std::string CreateTmpFolder(const Clock& clock) {
  // The division drops the remainder, so folders made within one clock hour share a parent:
  // seconds 7200 and 10799 both give 2. The random part tells them apart.
  return fmt::format("tmp/{}/{}", clock.Now().sec / 3600, RandomInt63());
}

std::string CreateTmpFile(std::string_view tmp_folder) {
  return fmt::format("{}/{}", tmp_folder, RandomInt63());
}

}  // namespace vesk
