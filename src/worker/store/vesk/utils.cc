/*
 * Converts between the store's plain values and text: times, durations and lists become strings,
 * and numbers from InfluxDB answers become int64. The integer reader reports no errors but falls
 * back to 0 or a limit, so a caller can't tell a stored 0 from an unreadable value. The UUID
 * generator is the one piece of state, kept per thread, so calls need no lock and no order.
 */
#include "worker/store/vesk/utils.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "vesk/base/time.h"

namespace vesk::worker {

InfluxQueryResult influxQuery(InfluxClient& client, const std::string& db,
                              const std::string& statement, const Json& params) {
  InfluxQueryResult r = client.Query(statement, db, params);
  if (r.status.ok()) return r;
  if (!r.response) {
    r.status = r.status.WithContext("execute influxdb query");
  } else {
    r.status = r.status.WithContext("query failed");
  }
  return r;
}

std::string strTimeUnix(int64_t unix_seconds) {
  return FormatRFC3339(Time::FromUnix(unix_seconds));
}

int64_t parseInt64(const Json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Digits beyond 64 bits arrive as a float: clamp those; a fraction is
    // not an integer.
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return 0;
    // kMax has no exact double; the literal is 2^63, one above it, so >= catches each value whose
    // cast would overflow. 1e19 gives kMax.
    if (d >= 9.2233720368547758e18) return kMax;
    if (d <= -9.2233720368547758e18) return kMin;
    // Whole and in range but not written as a plain integer, such as 5.0.
    return 0;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const char* begin = s.data();
    // from_chars takes a minus but no plus, so a plus is skipped here. Trailing text fails the
    // parse: "12a" gives 0.
    if (!s.empty() && s[0] == '+') ++begin;
    int64_t out = 0;
    auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size() || begin == s.data() + s.size()) return 0;
    return out;
  }
  return 0;
}

namespace {

// Go's fractional formatting: v / 10^prec with trailing zeros dropped.
std::string Frac(uint64_t v, int prec, uint64_t* whole) {
  // Digits come lowest first and are put in front; zeros are dropped until the first nonzero one.
  // 1500 with prec 3 gives ".5" and whole 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *whole = v;
  return print ? "." + digits : "";
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negated as unsigned, since the lowest int64 has no positive counterpart.
  uint64_t u = neg ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    uint64_t whole;
    std::string frac;
    const char* unit;
    if (u < 1'000) {
      out = fmt::format("{}ns", u);
      return neg ? "-" + out : out;
    } else if (u < 1'000'000) {
      frac = Frac(u, 3, &whole);
      unit = "\xc2\xb5s";
    } else {
      frac = Frac(u, 6, &whole);
      unit = "ms";
    }
    out = fmt::format("{}{}{}", whole, frac, unit);
  } else {
    uint64_t secs;
    std::string frac = Frac(u, 9, &secs);
    out = fmt::format("{}{}s", secs % 60, frac);
    const uint64_t mins = secs / 60;
    // Once a larger unit shows, the smaller ones stay even at zero: 3600 s gives "1h0m0s".
    if (mins > 0) {
      out = fmt::format("{}m", mins % 60) + out;
      const uint64_t hours = mins / 60;
      if (hours > 0) out = fmt::format("{}h", hours) + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string Brackets(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string NewUUID() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t hi = gen(), lo = gen();
  // Sets the version digit to 4, then the top two bits of lo to binary 10, the variant.
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFull);
}

}  // namespace vesk::worker
