#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vesk/base/status.h"

namespace re2 {
class RE2;
}

namespace vesk {

// A name mask compiled once: "*" matches any run of characters; ".", "(",
// ")", "[", "]" and "\" are literal; other regular-expression operators keep
// their meaning. The match is unanchored (any substring). Immutable and safe
// for concurrent use.
class MaskMatcher {
 public:
  static Result<MaskMatcher> Compile(std::string_view mask);
  bool Matches(std::string_view name) const;

 private:
  explicit MaskMatcher(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// The regular expression a mask stands for.
std::string MaskToRegexp(std::string_view mask);

// Compiles the mask and tests the name; a mask that does not compile gives
// the compiler's error.
Result<bool> FilterNameByMask(std::string_view mask, std::string_view name);

}  // namespace vesk
