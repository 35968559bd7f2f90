#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace vesk {

// A point in time in UTC with nanosecond resolution, stored as seconds since
// the Unix epoch plus nanoseconds. The default value is the unset point in
// time, 0001-01-01T00:00:00Z, which is distinct from the Unix epoch.
struct Time {
  static constexpr int64_t kUnsetUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec = kUnsetUnix;  // Unix seconds
  int32_t nsec = 0;          // 0..999'999'999

  static constexpr Time FromUnix(int64_t s, int32_t ns = 0) { return Time{s, ns}; }
  static Time Now();

  constexpr bool IsUnset() const { return sec == kUnsetUnix && nsec == 0; }
  constexpr int64_t Unix() const { return sec; }

  friend constexpr auto operator<=>(const Time&, const Time&) = default;
};

// Calendar fields of a point in time in UTC.
struct CivilTime {
  int64_t year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
};

// Defined for every 64-bit value (the year then has up to 12 digits).
CivilTime ToCivil(int64_t unix_seconds);
// Unix seconds of the given fields; out-of-range fields are normalised
// (month 13 is January of the next year, day 0 the last day of the previous
// month, second 60 the next minute, and so on). A moment outside the 64-bit
// range gives the nearest end of it (INT64_MIN or INT64_MAX).
int64_t FromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                  int64_t second);

namespace internal {
// FromCivil's general computation (128-bit, any fields), which FromCivil
// itself leaves for fields of ordinary size; tests hold the two together.
int64_t FromCivilWide(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                      int64_t second);
}  // namespace internal

// RFC 3339 text with a "Z" zone, nanoseconds trimmed ("2024-03-05T07:08:09Z").
std::string FormatRFC3339(Time t);

// "Thu, 17 Nov 2005 18:49:58 GMT": the HTTP date (RFC 7231 IMF-fixdate) that
// the stores' Date and x-ms-date headers take.
std::string HttpDate(Time t);

}  // namespace vesk
