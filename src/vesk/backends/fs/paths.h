#pragma once

#include <string>
#include <string_view>

namespace vesk::fspath {

// Lexical clean as Go's path/filepath.Clean: collapses separators, drops "."
// elements, resolves ".." against the preceding element. "" becomes ".".
std::string Clean(std::string_view path);
// Joins non-empty elements with "/" and cleans the result ("" when all are
// empty).
std::string Join(std::initializer_list<std::string_view> elems);
// The path without its last "/"-separated element; "" when there is no "/".
std::string_view DirPart(std::string_view path);

}  // namespace vesk::fspath
