#include "vesk/base/time.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace vesk {
namespace {

// Wide enough for every calendar computation on 64-bit seconds and any
// 64-bit field values, so nothing overflows before the final clamp.
__extension__ typedef __int128 Wide;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

template <typename T>
T FloorDiv(T a, T b) {
  T q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// a - FloorDiv(a, b) * b for b > 0, computed without the product (which
// leaves the 64-bit range for a near its minimum).
int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
Wide DaysFromCivil(Wide y, Wide m, Wide d) {
  y -= m <= 2;
  const Wide era = FloorDiv<Wide>(y, 400);
  const Wide yoe = y - era * 400;
  const Wide mp = (m + 9) % 12;
  const Wide doy = (153 * mp + 2) / 5 + d - 1;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Time{FloorDiv<int64_t>(ns, 1'000'000'000),
              static_cast<int32_t>(FloorMod(ns, 1'000'000'000))};
}

CivilTime ToCivil(int64_t unix_seconds) {
  const int64_t days = FloorDiv<int64_t>(unix_seconds, 86400);
  const int64_t secs = FloorMod(unix_seconds, 86400);
  const int64_t z = days + 719468;  // |days| < 2^47: no overflow
  const int64_t era = FloorDiv<int64_t>(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime c;
  c.year = yoe + era * 400 + (m <= 2);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

namespace internal {

int64_t FromCivilWide(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                      int64_t second) {
  // Carry the month into the year first; every other field is a plain offset.
  Wide m0 = Wide(month) - 1;
  const Wide y = year + FloorDiv<Wide>(m0, 12);
  m0 -= FloorDiv<Wide>(m0, 12) * 12;
  // Even extreme fields stay far inside 128 bits: |days| < 2^73, and each
  // term below is under 2^90.
  const Wide days = DaysFromCivil(y, m0 + 1, 1) + (Wide(day) - 1);
  const Wide s = days * 86400 + Wide(hour) * 3600 + Wide(minute) * 60 + second;
  if (s < kMin) return kMin;
  if (s > kMax) return kMax;
  return static_cast<int64_t>(s);
}

}  // namespace internal

int64_t FromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                  int64_t second) {
  // Listings read a time from every name they meet; 128-bit divisions would
  // cost each a library call. Fields below 2^31 keep every term below 2^58,
  // so 64 bits hold the result exactly and nothing needs clamping.
  constexpr int64_t kSmall = int64_t{1} << 31;
  const auto small = [](int64_t v) { return v > -kSmall && v < kSmall; };
  if (!(small(year) && small(month) && small(day) && small(hour) && small(minute) &&
        small(second))) {
    return internal::FromCivilWide(year, month, day, hour, minute, second);
  }
  const int64_t carry = FloorDiv<int64_t>(month - 1, 12);
  const int64_t m = month - carry * 12;  // 1..12
  const int64_t y = year + carry - (m <= 2);
  const int64_t era = FloorDiv<int64_t>(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * ((m + 9) % 12) + 2) / 5;  // days before the 1st of m
  const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468 + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::string FormatRFC3339(Time t) {
  CivilTime c = ToCivil(t.sec);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

std::string HttpDate(Time t) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilTime c = ToCivil(t.Unix());
  // 1970-01-01 was a Thursday.
  int64_t days = t.Unix() / 86400;
  if (t.Unix() % 86400 < 0) --days;
  const int64_t weekday = ((days % 7) + 7) % 7;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

}  // namespace vesk
