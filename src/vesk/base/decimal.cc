/*
 * Parses signed decimals by building the magnitude unsigned and applying the sign last.
 */
#include "vesk/base/decimal.h"

namespace vesk {

DecimalError ParseDecimal(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return DecimalError::kSyntax;
  // The negative side reaches one further, so -9223372036854775808 is accepted.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return DecimalError::kSyntax;
    const auto d = static_cast<uint64_t>(c - '0');
    // Scanning goes on after an overflow, so a later bad character still yields kSyntax, not
    // kRange.
    if (v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return DecimalError::kRange;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return DecimalError::kNone;
}

}  // namespace vesk
