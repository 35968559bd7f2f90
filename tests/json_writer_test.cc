#include "vesk/base/json_writer.h"

#include <iterator>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vesk::json {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JsonQuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw strings show the backslashes exactly as they appear in the output. The input with a zero
  // byte is built with an explicit length of 5, since a plain literal would end at that byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text/with:punct", R"("plain text/with:punct")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      // Valid UTF-8 stays as is, except the two JavaScript line terminators.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Each byte of an invalid sequence becomes one replacement character.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD is kept
      // Escapes between, before and after runs of plain bytes and UTF-8.
      {"<ab\xc3\xa9\xe2\x80\xa8"
       "cd\xff\xc3\xa9x\x01",
       R"("\u003cab)"
       "\xc3\xa9"
       R"(\u2028cd\ufffd)"
       "\xc3\xa9"
       R"(x\u0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.want;
}

// Plain text is skipped several bytes at a time: an escape must be found
// wherever it stands in a long name.
TEST(JsonQuoteTest, EscapesAnywhereInLongText) {
  const std::pair<std::string, std::string> escapes[] = {
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\x1f", R"(\u001f)"},
      {"\n", R"(\n)"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", R"(\ufffd)"},
      {"\xe2\x80\xa8", R"(\u2028)"},
      {" ", " "},
  };
  // Long enough for every place in and around two blocks of sixteen.
  const std::string plain = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
  for (const auto& [in, esc] : escapes) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      const std::string head = plain.substr(0, at), tail = plain.substr(at);
      EXPECT_EQ(Quoted(head + in + tail), "\"" + head + esc + tail + "\"") << esc << " at " << at;
    }
  }
}

// The escaping done one byte at a time, as Go's encoding/json does it.
std::string QuotedByteByByte(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Rune r = DecodeRune(s, i);
      if (r.code == Rune::kBadRune && r.size == 1) {
        out += "\\ufffd";
      } else if (r.code == 0x2028 || r.code == 0x2029) {
        out += r.code == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    if (!NamedEscape(c).empty()) {
      out += NamedEscape(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out + "\"";
}

// Names of every length up to nearly four blocks of sixteen bytes, with
// hostile bytes and pieces of UTF-8 (whole, cut short, straddling blocks)
// mixed in.
TEST(JsonQuoteTest, MatchesByteByByteEscaping) {
  const std::string pieces[] = {"a",
                                "/",
                                "0",
                                "~",
                                "\x7f",
                                "\"",
                                "\\",
                                "<",
                                ">",
                                "&",
                                "\n",
                                "\t",
                                std::string(1, '\0'),
                                "\x1f",
                                "\x20",
                                "\xc3\xa9",
                                "\xc3",
                                "\xe2\x80\xa8",
                                "\xe2\x80\xa9",
                                "\xe2\x82",
                                "\xf0\x9f\x8e\xa5",
                                "\xf0\x9f",
                                "\xff",
                                "\x80",
                                "\xed\xa0\x80",
                                "\xc0\xaf"};
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    const size_t len = rng() % 60;
    // One piece in 2, 8 or 32 hostile: dense escapes, and whole blocks of
    // plain bytes between rare ones, as in real names.
    const unsigned odds = 2u << (2 * (rng() % 3));
    while (s.size() < len) {
      s += rng() % odds != 0 ? std::string(1, static_cast<char>('a' + rng() % 26))
                             : pieces[rng() % std::size(pieces)];
    }
    ASSERT_EQ(Quoted(s), QuotedByteByByte(s)) << n;
  }
}

TEST(JsonWriterTest, CompactDocument) {
  Writer w;
  w.BeginObject()
      .Key("error")
      .String("")
      .Key("chunks")
      .Strings({"a", "b"})
      .Key("n")
      .Int(-42)
      .Key("empty")
      .Strings({})
      .Key("obj")
      .BeginObject()
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.str(), R"({"error":"","chunks":["a","b"],"n":-42,"empty":[],"obj":{}})");
}

TEST(JsonWriterTest, IndentedDocumentMatchesGoMarshalIndent) {
  // Each level indents by one space, so "abc", two levels down, gets two. An empty list stays on
  // its line as [] even in this style.
  Writer w(Writer::Style::kIndented);
  w.BeginObject()
      .Key("e")
      .String("")
      .Key("c")
      .Strings({"abc", "def"})
      .Key("nested")
      .BeginObject()
      .Key("k")
      .Int(1)
      .Key("l")
      .Strings({})
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\n"
            " \"e\": \"\",\n"
            " \"c\": [\n"
            "  \"abc\",\n"
            "  \"def\"\n"
            " ],\n"
            " \"nested\": {\n"
            "  \"k\": 1,\n"
            "  \"l\": []\n"
            " }\n"
            "}");
}

TEST(JsonWriterTest, KeysAreEscapedToo) {
  Writer w;
  w.BeginObject().Key("a<b").Int(1).EndObject();
  EXPECT_EQ(w.str(), R"({"a\u003cb":1})");
}

}  // namespace
}  // namespace vesk::json
