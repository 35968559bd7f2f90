#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk::worker {

// JSON text indented with one tab per level; invalid UTF-8 in strings is
// replaced rather than failing. "" when the value cannot be encoded.
std::string Encode(const nlohmann::ordered_json& v);

// Compact JSON text; invalid UTF-8 in strings is replaced. Never throws.
std::string Compact(const nlohmann::ordered_json& v);

// Appends v with a backslash before each of its characters found in
// `escaped`; runs without one are copied whole.
void AppendBackslashed(std::string& out, std::string_view v, std::string_view escaped);

}  // namespace vesk::worker
