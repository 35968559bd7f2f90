/*
 * Turns answers into framed JSON and size lines into checked lengths, without doing any I/O. For
 * an answer, EncodeResponse makes the text and FrameMessage puts its length in front. For a
 * request, ParseRequestSize must accept the size line before its result is used to size a buffer;
 * its failures come back as InvalidArgument with text meant for the client.
 */
#include "vesk/server/codec.h"

#include <fmt/format.h>

#include "vesk/base/decimal.h"
#include "vesk/base/json_writer.h"

namespace vesk::server {
namespace {

// Quotes text for an error message the way Go's strconv.Quote does for the
// common cases: printable ASCII and valid UTF-8 as is, the usual escapes by
// name, any other byte as \xNN.
std::string QuoteForMessage(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const json::Rune r = json::DecodeRune(s, i);
      // Only a size of 1 marks a broken byte, so a well-formed longer sequence that decodes to the
      // same code is copied whole. A lone 0xFF comes out as \xff.
      if (r.code == json::Rune::kBadRune && r.size == 1) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    if (const std::string_view named = json::NamedEscape(c); !named.empty()) {
      out += named;
      ++i;
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

Status AtoiError(std::string_view line, std::string_view why) {
  return InvalidArgument(fmt::format("strconv.Atoi: parsing {}: {}", QuoteForMessage(line), why));
}

}  // namespace

std::string EncodeResponse(const Response& response, bool indented) {
  json::Writer w(indented ? json::Writer::Style::kIndented : json::Writer::Style::kCompact);
  w.BeginObject().Key("e").String(response.Error);
  // A zero size and an empty chunk list are left out, so a client must read a missing key as zero
  // or empty.
  if (response.Size != 0) w.Key("s").Int(response.Size);
  if (!response.Chunks.empty()) w.Key("c").Strings(response.Chunks);
  w.EndObject();
  return w.Take();
}

std::string FrameMessage(std::string_view json) {
  // The length counts bytes, not characters, and leaves out the line end: {"e":""} is framed with
  // 8.
  std::string out = fmt::format("{}\n", json.size());
  out.append(json);
  return out;
}

Result<int64_t> ParseRequestSize(std::string_view line) {
  int64_t value = 0;
  switch (ParseDecimal(line, &value)) {
    case DecimalError::kSyntax:
      return AtoiError(line, "invalid syntax");
    case DecimalError::kRange:
      return AtoiError(line, "value out of range");
    case DecimalError::kNone:
      break;
  }
  if (value < 0) return InvalidArgument(fmt::format("Request size is negative: {}", value));
  // The limit itself is allowed: 1048576 passes and 1048577 is refused.
  if (value > kMaxRequestSize) {
    return InvalidArgument(
        fmt::format("Request size {} exceeds the limit of {} bytes", value, kMaxRequestSize));
  }
  return value;
}

Status SizeLineTooLong(std::string_view partial) {
  return InvalidArgument("Size is too big: " + std::string(partial));
}

}  // namespace vesk::server
