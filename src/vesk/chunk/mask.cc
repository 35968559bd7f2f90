/*
 * Translates name masks into RE2 expressions and matches names against them. FilterNameByMask
 * compiles the mask on each call, so a loop over many names is better served by one MaskMatcher.
 */
#include "vesk/chunk/mask.h"

#include <re2/re2.h>

namespace vesk {

std::string MaskToRegexp(std::string_view mask) {
  std::string out;
  out.reserve(mask.size() * 2);
  for (char c : mask) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '.':
        out += "\\.";
        break;
      case '*':
        out += ".*";
        break;
      // Brackets become literal: "a*(1).mp4" turns into "a.*\(1\)\.mp4".
      case '(':
      case ')':
      case '[':
      case ']':
        out += '\\';
        out += c;
        break;
      default:
        // Operators such as "+" and "^" pass through, so a mask can anchor itself, or fail to
        // compile.
        out += c;
    }
  }
  return out;
}

Result<MaskMatcher> MaskMatcher::Compile(std::string_view mask) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // Names are bytes; do not reject keys that are not valid UTF-8.
  opts.set_encoding(RE2::Options::EncodingUTF8);
  // Held by shared pointer, so copies of a matcher share one compiled expression.
  auto re = std::make_shared<const RE2>(MaskToRegexp(mask), opts);
  if (!re->ok()) {
    return InvalidArgument("error parsing regexp: " + re->error());
  }
  return MaskMatcher(std::move(re));
}

bool MaskMatcher::Matches(std::string_view name) const { return RE2::PartialMatch(name, *re_); }

Result<bool> FilterNameByMask(std::string_view mask, std::string_view name) {
  VESK_ASSIGN_OR_RETURN(MaskMatcher m, MaskMatcher::Compile(mask));
  return m.Matches(name);
}

}  // namespace vesk
