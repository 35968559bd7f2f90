/*
 * Turns calls into JSON text appended to one string. AppendQuoted does the string work: PlainRun
 * finds the next byte that needs attention, DecodeRune judges the non-ASCII ones, and the
 * stretches between escapes are copied whole. Writer adds the punctuation: every key, value and
 * opening bracket first goes through BeforeValue, which decides on comma and line break from the
 * stack of open containers and the flag that a key was just written. Closing a container pops that
 * stack, so each End call needs its earlier Begin.
 */
#include "vesk/base/json_writer.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace vesk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII that a JSON string holds as is in Go's encoding: printable, except
// the quote, the backslash and the three HTML-sensitive characters.
constexpr std::array<bool, 256> kPlain = [] {
  // Starts all false, so control characters and bytes from 0x80 up stay special. 0x7F counts as
  // plain here and in the SSE2 compare, so both paths of PlainRun agree.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

// The length of the run of plain bytes (kPlain) that s[0..n) begins with.
size_t PlainRun(const char* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes per step: a listing's names are long and nearly all
  // plain. Compared as signed bytes, those from 0x80 up are negative and so
  // fall below the space together with the control characters.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  // Only whole blocks inside n are loaded. The last 0 to 15 bytes go to the table loop below,
  // which does all the work where SSE2 is absent.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, lt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, gt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    // Bit k of the mask stands for byte k of the block, so the trailing zeros count the plain
    // bytes before the first special one: "abcdefgh<" at the start of a block sets bit 8 and
    // yields i + 8. Zero is ruled out first because __builtin_ctz(0) is undefined.
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  while (i < n && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// A position past the end counts as out of range, so a sequence cut short is refused without
// reading beyond s.
bool InRange(std::string_view s, size_t i, unsigned char lo, unsigned char hi) {
  if (i >= s.size()) return false;
  auto c = static_cast<unsigned char>(s[i]);
  return c >= lo && c <= hi;
}

}  // namespace

// The lead byte sets the length, and each following byte is checked before cont reads it. E2 82 AC
// gives 2 << 12 | 2 << 6 | 0x2C = 0x20AC with size 3.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{Rune::kBadRune, 1};
  auto cont = [&](size_t k) { return static_cast<char32_t>(s[i + k]) & 0x3F; };
  // C0 and C1 could only begin overlong forms. They match no branch and end as bad, like stray
  // continuation bytes and F5 to FF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!InRange(s, i + 1, 0x80, 0xBF)) return bad;
    return {(static_cast<char32_t>(c0 & 0x1F) << 6) | cont(1), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!InRange(s, i + 1, lo, hi) || !InRange(s, i + 2, 0x80, 0xBF)) return bad;
    return {(static_cast<char32_t>(c0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // Overlong forms (F0) and code points past U+10FFFF (F4) are refused.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!InRange(s, i + 1, lo, hi) || !InRange(s, i + 2, 0x80, 0xBF) ||
        !InRange(s, i + 3, 0x80, 0xBF)) {
      return bad;
    }
    return {(static_cast<char32_t>(c0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3),
            4};
  }
  return bad;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    // A correctly encoded U+FFFD has the same code but size 3, so the size is what marks an error.
    if (r.code == Rune::kBadRune && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

// The thresholds choose one to four bytes: 0xE9 becomes C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view NamedEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // Bytes that need nothing are copied in runs, not one by one: listings
  // write tens of thousands of names, nearly all plain.
  const char* const p = s.data();
  size_t run = 0;  // first byte not yet copied
  size_t i = 0;
  // Invariant: everything before run is already in out, and the bytes from run up to i are to be
  // copied unchanged.
  while (i < s.size()) {
    i += PlainRun(p + i, s.size() - i);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const Rune r = DecodeRune(s, i);
      const bool bad = r.code == Rune::kBadRune && r.size == 1;
      if (!bad && r.code != 0x2028 && r.code != 0x2029) {
        // run stays put, so the character joins the pending stretch and is copied with it later.
        i += r.size;  // valid UTF-8 stays as is
        continue;
      }
      out.append(p + run, i - run);
      out += bad ? "\\ufffd" : r.code == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      run = i;
      continue;
    }
    out.append(p + run, i - run);
    if (const std::string_view named = NamedEscape(c); !named.empty()) {
      out += named;
    } else {  // other control characters, '<', '>' and '&'
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
    ++i;
    run = i;
  }
  out.append(p + run, i - run);
  out.push_back('"');
}

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth, ' ');
}

void Writer::BeforeValue() {
  // Key has already placed the comma and line break for the pair, so its value only clears the
  // flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value outside any container has nothing to be separated from.
  if (has_elements_.empty()) return;
  if (has_elements_.back()) out_.push_back(',');
  has_elements_.back() = true;
  if (style_ == Style::kIndented) NewLine(has_elements_.size());
}

void Writer::Open(char c) {
  // Must come before the push: it marks the new container as an element of its parent, whose entry
  // is still on top.
  BeforeValue();
  out_.push_back(c);
  has_elements_.push_back(false);
}

void Writer::Close(char c) {
  // Read before the pop. The line break then uses the parent's depth, which puts the bracket one
  // level left of the elements. An open container is required, since back() on an empty stack is
  // undefined.
  const bool had_elements = has_elements_.back();
  has_elements_.pop_back();
  if (had_elements && style_ == Style::kIndented) NewLine(has_elements_.size());
  out_.push_back(c);
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}
Writer& Writer::EndObject() {
  Close('}');
  return *this;
}
Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}
Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += style_ == Style::kIndented ? ": " : ":";
  // Set last, because BeforeValue above would otherwise consume it before the value arrives.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

Writer& Writer::Strings(const std::vector<std::string>& values) {
  BeginArray();
  for (const auto& v : values) String(v);
  return EndArray();
}

}  // namespace vesk::json
