#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "vesk/base/status.h"

// Reading the XML answers of the stores by element local name, so that
// namespaces, prefixes and element order do not matter (servers that speak
// one protocol differ in all three), and writing XML text safely.
namespace vesk::xml {

// The name of an element without its namespace prefix.
std::string_view LocalName(const pugi::xml_node& n);
// The first child element with that local name, or an empty node.
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local);
// The text of that child ("" when there is none).
std::string Text(const pugi::xml_node& n, std::string_view local);
// The text of that child as a decimal integer; 0 when absent or malformed.
int64_t Int(const pugi::xml_node& n, std::string_view local);

// Calls f on every child element with that local name, in document order.
template <typename F>
void ForEach(const pugi::xml_node& n, std::string_view local, F f) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) f(c);
  }
}

// Parses body into doc and returns its root element when the root has one
// of the expected local names; a body that is not well-formed or has
// another root is a failure that says which.
Result<pugi::xml_node> Root(pugi::xml_document& doc, std::string_view body,
                            std::initializer_list<std::string_view> roots);

// Text escaped for element content and attribute values.
std::string Escape(std::string_view s);

}  // namespace vesk::xml
