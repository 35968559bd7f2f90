// Request decoding. Clients were written against Go's encoding/json, so the
// decoder keeps its rules: the whole text must be valid JSON (RFC 8259) or
// nothing is decoded; keys match fields without regard to case (Unicode
// simple folding, so "ſ" matches "s" and the Kelvin sign matches "k"); a
// value of the wrong type or out of range leaves its field as it was; null
// leaves a field as it was; later duplicates win; invalid UTF-8 and lone
// surrogates in strings become U+FFFD.
#include <cstring>
#include <vector>

#include "vesk/base/decimal.h"
#include "vesk/base/json_writer.h"
#include "vesk/server/codec.h"

namespace vesk::server {
namespace {

// Go's limit; it also keeps hostile nesting from costing unbounded memory.
constexpr size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Syntax checks over one text; every Scan* returns false on invalid input and
// otherwise leaves pos just past what it scanned.
class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}

  bool Valid() {
    // Iterative, with an explicit stack of open containers, so that deep
    // nesting cannot exhaust the thread's stack.
    std::vector<char> open;
    for (;;) {
      // A value is expected here.
      SkipSpace();
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_];
      bool scanned_value = true;
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) return false;
        open.push_back(c);
        ++pos_;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else if (c == '{') {
          if (!ScanKeyAndColon()) return false;
          scanned_value = false;
        } else {
          scanned_value = false;
        }
      } else if (!ScanScalar()) {
        return false;
      }
      if (!scanned_value) continue;
      // After a value: close containers or move to the next element.
      for (;;) {
        SkipSpace();
        if (open.empty()) return pos_ == s_.size();
        if (pos_ >= s_.size()) return false;
        const char d = s_[pos_++];
        if (d == ',') {
          if (open.back() == '{' && !ScanKeyAndColon()) return false;
          break;
        }
        if (d != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  bool ScanKeyAndColon() {
    SkipSpace();
    if (!ScanString()) return false;
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  bool ScanScalar() {
    const char c = s_[pos_];
    if (c == '"') return ScanString();
    if (c == '-' || IsDigit(c)) return ScanNumber();
    for (const char* lit : {"true", "false", "null"}) {
      const size_t n = std::strlen(lit);
      if (s_.substr(pos_, n) == lit) {
        pos_ += n;
        return true;
      }
    }
    return false;
  }

  bool ScanString() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (pos_ >= s_.size() || HexValue(s_[pos_++]) < 0) return false;
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return false;
      }
    }
    return false;
  }

  bool ScanNumber() {
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return false;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return false;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Reads values out of text the Validator accepted.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  char Peek() {
    while (IsSpace(s_[pos_])) ++pos_;
    return s_[pos_];
  }
  void Expect() { ++pos_; }  // consumes the character Peek returned

  std::string String() {
    std::string out;
    ++pos_;  // opening quote
    for (;;) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        AppendEscape(out);
        continue;
      }
      const json::Rune r = json::DecodeRune(s_, pos_);
      if (r.code == json::Rune::kBadRune && r.size == 1) {
        json::AppendRune(out, json::Rune::kBadRune);
      } else {
        out.append(s_.substr(pos_, r.size));
      }
      pos_ += r.size;
    }
  }

  // The text of a number, true, false or null.
  std::string_view Literal() {
    const size_t start = pos_;
    while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != '}' &&
           s_[pos_] != ']') {
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  void SkipContainer() {
    size_t depth = 0;
    do {
      const char c = s_[pos_];
      if (c == '"') {
        String();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++pos_;
    } while (depth > 0);
  }

 private:
  char32_t Hex4(size_t at) const {
    char32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(HexValue(s_[at + k]));
    return v;
  }

  void AppendEscape(std::string& out) {
    const char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        break;
      default:
        out.push_back(e);
        return;  // " \ /
    }
    char32_t r = Hex4(pos_);
    pos_ += 4;
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A high surrogate followed by an escaped low one is one code point;
      // anything else is replaced and the next escape read on its own.
      const bool pair = r <= 0xDBFF && s_.substr(pos_, 2) == "\\u";
      const char32_t low = pair ? Hex4(pos_ + 2) : 0;
      if (pair && low >= 0xDC00 && low <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      } else {
        r = json::Rune::kBadRune;
      }
    }
    json::AppendRune(out, r);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The key folded the way Go matches field names: ASCII letters to upper
// case, and the few non-ASCII letters whose simple folding is ASCII.
std::string FoldKey(std::string_view key) {
  std::string out;
  size_t i = 0;
  while (i < key.size()) {
    const json::Rune r = json::DecodeRune(key, i);
    i += r.size;
    char32_t c = r.code;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c == 0x017F) c = 'S';                 // long s
    if (c == 0x212A) c = 'K';                 // Kelvin sign
    if (c == 0x0130 || c == 0x0131) c = 'I';  // dotted and dotless i
    json::AppendRune(out, c);
  }
  return out;
}

struct Field {
  const char* folded_key;
  std::string Request::*text = nullptr;
  int64_t Request::*number = nullptr;
};

const Field kFields[] = {
    {"CMD", &Request::Cmd},
    {"O", &Request::Obj},
    {"B", &Request::BucketName},
    {"SN", nullptr, &Request::StreamNum},
    {"TF", nullptr, &Request::TimeFrom},
    {"TT", nullptr, &Request::TimeTo},
    {"TS", nullptr, &Request::Time},
    {"C", &Request::Codec},
    {"S", nullptr, &Request::Size},
    {"CHUNK", &Request::ChunkName},
};

const Field* FindField(std::string_view key) {
  if (key.size() > 16) return nullptr;  // longer than any field name, even folded
  const std::string folded = FoldKey(key);
  for (const Field& f : kFields) {
    if (folded == f.folded_key) return &f;
  }
  return nullptr;
}

}  // namespace

Request DecodeRequest(std::string_view json) {
  Request req;
  if (!Validator(json).Valid()) return req;
  Reader r(json);
  if (r.Peek() != '{') return req;
  r.Expect();
  if (r.Peek() == '}') return req;
  for (;;) {
    r.Peek();
    const std::string key = r.String();
    r.Peek();
    r.Expect();  // ':'
    const Field* field = FindField(key);
    const char c = r.Peek();
    bool integer = false;
    if (c == '"') {
      std::string value = r.String();
      if (field != nullptr && field->text != nullptr) req.*(field->text) = std::move(value);
    } else if (c == '{' || c == '[') {
      r.SkipContainer();
    } else {
      const std::string_view literal = r.Literal();
      int64_t n = 0;
      // Fractions, exponents and values out of range do not fit an integer
      // field; true, false and null fail to parse and leave it too.
      integer = ParseDecimal(literal, &n) == DecimalError::kNone;
      if (field != nullptr && field->number != nullptr && integer) req.*(field->number) = n;
    }
    if (field != nullptr && field->number == &Request::Size && !integer) {
      req.size_malformed = true;
    }
    if (r.Peek() == '}') return req;
    r.Expect();  // ','
  }
}

}  // namespace vesk::server
