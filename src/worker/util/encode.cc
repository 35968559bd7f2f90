/*
 * Turns JSON values into text without letting an exception out, and escapes chosen characters in
 * plain strings.
 */
#include "worker/util/encode.h"

namespace vesk::worker {

std::string Encode(const nlohmann::ordered_json& v) {
  try {
    return v.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

std::string Compact(const nlohmann::ordered_json& v) {
  try {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

void AppendBackslashed(std::string& out, std::string_view v, std::string_view escaped) {
  for (size_t at = 0;;) {
    const size_t special = v.find_first_of(escaped, at);
    // For the last run special is npos, and substr cuts the oversized length at the end of v. With
    // "\"" escaped, a"b becomes a\"b.
    out.append(v.substr(at, special - at));
    if (special == std::string_view::npos) return;
    out += '\\';
    out += v[special];
    at = special + 1;
  }
}

}  // namespace vesk::worker
