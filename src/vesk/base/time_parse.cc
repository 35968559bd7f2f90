/*
 * Parses two time stamp forms by consuming the text from the front. Digits and Expect each cut
 * what they matched off the view, so a chain of them joined by || reads the fields in order and
 * stops at the first mismatch. ValidCivil then checks the ranges and FromCivil turns the fields
 * into Unix seconds.
 */
#include "vesk/base/time_parse.h"

#include <array>

namespace vesk {
namespace {

// Reads exactly n decimal digits from the front of s.
bool Digits(std::string_view& s, int n, int& out) {
  // On failure both s and out are left untouched, so out may still be uninitialised and must not
  // be read.
  if (static_cast<int>(s.size()) < n) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  s.remove_prefix(n);
  out = v;
  return true;
}

bool Expect(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// Hours, minutes and seconds need no lower bound because Digits cannot yield a negative number.
// FromCivil carries second 60 into the next minute.
bool ValidCivil(int mo, int d, int h, int mi, int sec) {
  // A leap second (60) is accepted as the stores may report one.
  return mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && sec <= 60;
}

}  // namespace

std::optional<Time> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 4, y) || !Expect(s, '-') || !Digits(s, 2, mo) || !Expect(s, '-') ||
      !Digits(s, 2, d)) {
    return std::nullopt;
  }
  if (s.empty() || (s.front() != 'T' && s.front() != 't')) return std::nullopt;
  s.remove_prefix(1);
  if (!Digits(s, 2, h) || !Expect(s, ':') || !Digits(s, 2, mi) || !Expect(s, ':') ||
      !Digits(s, 2, sec) || !ValidCivil(mo, d, h, mi, sec)) {
    return std::nullopt;
  }
  int32_t nsec = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    int digits = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      // Digits past the ninth are counted but not stored, which keeps nsec below one billion.
      if (digits < 9) nsec = nsec * 10 + (s.front() - '0');
      ++digits;
      s.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    // Scale a short fraction up to nanoseconds: ".5" leaves 5 after one digit, and eight more
    // factors of ten make 500000000.
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int64_t offset = 0;
  if (s == "Z" || s == "z" || s.empty()) {
  } else if (s.size() == 6 && (s[0] == '+' || s[0] == '-')) {
    const int sign = s[0] == '+' ? 1 : -1;
    s.remove_prefix(1);
    int oh, om;
    if (!Digits(s, 2, oh) || !Expect(s, ':') || !Digits(s, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 07:08:09+01:00
    // becomes 06:08:09 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  return Time::FromUnix(FromCivil(y, mo, d, h, mi, sec) - offset, nsec);
}

std::optional<Time> ParseRfc1123(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() < 5) return std::nullopt;
  bool day_ok = false;
  // The weekday must be one of the seven names but is not compared with the date.
  for (auto day : kDays) day_ok = day_ok || s.substr(0, 3) == day;
  if (!day_ok || s.substr(3, 2) != ", ") return std::nullopt;
  s.remove_prefix(5);
  int d, y, h, mi, sec;
  if (!Digits(s, 2, d) || !Expect(s, ' ') || s.size() < 4) return std::nullopt;
  int mo = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(0, 3) == kMonths[i]) mo = static_cast<int>(i) + 1;
  }
  if (mo == 0) return std::nullopt;
  s.remove_prefix(3);
  if (!Expect(s, ' ') || !Digits(s, 4, y) || !Expect(s, ' ') || !Digits(s, 2, h) ||
      !Expect(s, ':') || !Digits(s, 2, mi) || !Expect(s, ':') || !Digits(s, 2, sec) ||
      !ValidCivil(mo, d, h, mi, sec)) {
    return std::nullopt;
  }
  // Comparing the whole remainder also refuses trailing text.
  if (s != " GMT" && s != " UTC") return std::nullopt;
  return Time::FromUnix(FromCivil(y, mo, d, h, mi, sec));
}

}  // namespace vesk
