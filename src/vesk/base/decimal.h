#pragma once

#include <cstdint>
#include <string_view>

namespace vesk {

enum class DecimalError { kNone, kSyntax, kRange };

// Reads a whole string as a base-10 signed 64-bit integer: an optional "+"
// or "-" and at least one digit, nothing else (no spaces, no "_"). The rules
// of Go's strconv.ParseInt(s, 10, 64), which our peers' numbers follow.
// *out is written only on success.
DecimalError ParseDecimal(std::string_view s, int64_t* out);

}  // namespace vesk
