#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::json {

// One code point decoded from UTF-8. Invalid input (bad lead byte, bad or
// missing continuation, overlong form, surrogate, beyond U+10FFFF) yields
// kBadRune with size 1, so a caller replaces each offending byte by one
// U+FFFD, the way Go's unicode/utf8 does. Needs i < s.size().
struct Rune {
  static constexpr char32_t kBadRune = 0xFFFD;
  char32_t code;
  size_t size;
};
Rune DecodeRune(std::string_view s, size_t i);
// True when s is entirely valid UTF-8 (by DecodeRune's rules).
bool ValidUtf8(std::string_view s);
// Appends the UTF-8 form of a valid code point.
void AppendRune(std::string& out, char32_t r);

// The backslash escape that JSON and Go's quoted strings both write by name
// for c ("\\n" for a line feed, "\\\"" for a quote, ...); empty for the
// other bytes.
std::string_view NamedEscape(unsigned char c);

// Appends s as a JSON string literal, byte for byte as Go's encoding/json
// writes it: "<", ">", "&", U+2028 and U+2029 as \u escapes (so the text is
// safe inside HTML and JavaScript), \n \r \t by name, other control
// characters as \u00XX, and each invalid UTF-8 byte as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Writes one JSON document in the order of the calls. Two layouts:
//   kCompact:  no whitespace at all;
//   kIndented: each key and element on its own line, indented one space per
//              level, ": " after keys, empty containers kept as {} and [].
// Both match Go's json.Marshal / json.MarshalIndent(v, "", " ") output, so
// peers that compare bytes or lengths see the same text. Keys come out in
// the order the caller writes them. The caller keeps calls well nested.
class Writer {
 public:
  enum class Style { kCompact, kIndented };
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  // An array of strings (written even when empty).
  Writer& Strings(const std::vector<std::string>& values);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Drops the text written so far but not the nesting, and keeps the
  // buffer: a long document can go out piece by piece in bounded memory.
  void Clear() { out_.clear(); }

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  void NewLine(size_t depth);

  Style style_;
  std::string out_;
  // One entry per open container: whether it holds an element yet.
  std::vector<bool> has_elements_;
  bool after_key_ = false;
};

}  // namespace vesk::json
