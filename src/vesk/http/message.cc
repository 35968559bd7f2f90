/*
 * Implements the header list and the request helpers, plus small text routines for comparing
 * names, trimming blanks and reading chunk sizes. Set, Remove and Get share one case-blind
 * comparison, so they agree on which fields have the same name. Url appends what QueryString
 * builds, while Describe stops at the path.
 */
#include "vesk/http/message.h"

#include <algorithm>
#include <cctype>

#include "vesk/http/url.h"

namespace vesk::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, and a plain char above
           // 127 may be negative, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<size_t> ParseChunkSize(std::string_view line) {
  const std::string_view text = TrimBlanks(line.substr(0, line.find(';')));
  // Fifteen hex digits fill 60 bits, so the sum below cannot overflow a 64-bit size_t. Leading
  // zeros count towards the limit. "1a;x=1" is cut to "1a" and gives 1 * 16 + 10 = 26.
  if (text.empty() || text.size() > 15) return std::nullopt;
  size_t size = 0;
  for (char c : text) {
    const int digit = HexValue(c);
    if (digit < 0) return std::nullopt;
    size = size * 16 + static_cast<size_t>(digit);
  }
  return size;
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Must come before the move below, since it still reads the name. The new field goes to the end
  // of the list, not to the old one's place.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& h) { return EqualsIgnoreCase(h.name, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& h : fields_) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool Request::SafeToRepeat() const {
  // An explicit setting wins over the method, whose name is compared case-sensitively.
  if (repeatable.has_value()) return *repeatable;
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS";
}

std::string Request::QueryString() const {
  std::string out;
  // The pairs a=1 and uploads with an empty value give "a=1&uploads".
  for (const auto& q : query) {
    if (!out.empty()) out.push_back('&');
    out += UriEncode(q.name);
    // A bare name ("?uploads") is how subresources are written; servers read
    // it as an empty value.
    if (!q.value.empty()) {
      out.push_back('=');
      out += UriEncode(q.value);
    }
  }
  return out;
}

std::string Request::Url() const {
  std::string out = scheme + "://" + host + (path.empty() ? "/" : path);
  if (!query.empty()) out += "?" + QueryString();
  return out;
}

std::string Request::Describe() const {
  return method + " " + scheme + "://" + host + (path.empty() ? "/" : path);
}

}  // namespace vesk::http
