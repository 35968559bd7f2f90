/*
 * Reads XML answers by local element name, so namespace prefixes do not matter, and escapes text
 * for XML output. Root parses the body and checks the root element; Child, Text and Int then look
 * things up from the node it returns.
 */
#include "vesk/base/xml.h"

#include <cstdlib>

#include <fmt/format.h>

namespace vesk::xml {

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only and returns the first match, or a null node if there is none.
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

std::string Text(const pugi::xml_node& n, std::string_view local) {
  // On a null node pugixml's child_value gives "", so a missing element reads the same as an empty
  // one.
  return Child(n, local).child_value();
}

int64_t Int(const pugi::xml_node& n, std::string_view local) {
  // Missing or non-numeric text gives 0, and values out of range are clamped to the ends of long
  // long.
  return std::strtoll(Child(n, local).child_value(), nullptr, 10);
}

Result<pugi::xml_node> Root(pugi::xml_document& doc, std::string_view body,
                            std::initializer_list<std::string_view> roots) {
  // load_buffer copies the body, but the returned node is a handle into doc, which must therefore
  // outlive it.
  const pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!r) {
    return Status(StatusCode::kRemote,
                  fmt::format("malformed XML answer: {} at byte {}", r.description(), r.offset));
  }
  pugi::xml_node root = doc.document_element();
  for (auto want : roots) {
    if (LocalName(root) == want) return root;
  }
  return Status(StatusCode::kRemote,
                fmt::format("unexpected XML answer: root element <{}>", std::string(root.name())));
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";  // kept as is by XML parsers, unlike a raw CR
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace vesk::xml
