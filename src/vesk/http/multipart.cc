/*
 * Parses multipart bodies and the HTTP responses that may be carried inside them, all from memory.
 * ParseMediaType splits a media type from its parameters, such as the boundary that
 * MultipartReader needs. Each successful Next call hands out one part and leaves the position just
 * behind the delimiter that ended it. ReadHeaders serves both part headers and response headers
 * and leaves its view at the first body byte. Bodies are returned as views, so the input buffer
 * must outlive the results.
 */
#include "vesk/http/multipart.h"

#include <cctype>

#include <fmt/format.h>

#include "vesk/http/message.h"
#include "vesk/http/url.h"

namespace vesk::http {
namespace {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != s.npos) {
      // The slash is let through because ParseMediaType passes the whole "type/subtype" text in
      // one call.
      if (c != '/') return false;
    }
  }
  return true;
}

// Header lines up to the empty line; `text` is advanced past it.
Result<Headers> ReadHeaders(std::string_view& text) {
  Headers h;
  for (;;) {
    const size_t eol = text.find("\r\n");
    if (eol == std::string_view::npos) return IOError("header section without its end");
    const std::string_view line = text.substr(0, eol);
    // The line is consumed before the test for emptiness, so that the blank line ending the
    // section is skipped too and the caller's view starts at the body.
    text.remove_prefix(eol + 2);
    if (line.empty()) return h;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return IOError(fmt::format("malformed header line '{}'", line));
    }
    h.Add(std::string(http::TrimBlanks(line.substr(0, colon))),
          std::string(http::TrimBlanks(line.substr(colon + 1))));
  }
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  const size_t semi = value.find(';');
  mt.type = http::AsciiLower(http::TrimBlanks(value.substr(0, semi)));
  const size_t slash = mt.type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == mt.type.size() ||
      !IsToken(mt.type)) {
    return InvalidArgument(fmt::format("mime: invalid media type '{}'", value));
  }
  // From here on, rest is what remains to be parsed, and each pass of the loop takes one
  // name=value pair off its front. For multipart/mixed; boundary="a;b" the quoted branch keeps the
  // inner semicolon and stores a;b under "boundary".
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  while (!http::TrimBlanks(rest).empty()) {
    rest = http::TrimBlanks(rest);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      return InvalidArgument(fmt::format("mime: invalid media parameter in '{}'", value));
    }
    const std::string name = http::AsciiLower(http::TrimBlanks(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = http::TrimBlanks(rest);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val.push_back(rest[i]);
      }
      if (i >= rest.size()) {
        return InvalidArgument(fmt::format("mime: unterminated quoted parameter in '{}'", value));
      }
      rest.remove_prefix(i + 1);
      rest = http::TrimBlanks(rest);
      if (!rest.empty() && rest.front() != ';') {
        return InvalidArgument(fmt::format("mime: invalid media parameter in '{}'", value));
      }
    } else {
      const size_t end = rest.find(';');
      val = std::string(http::TrimBlanks(rest.substr(0, end)));
      // The semicolon stays at the front of rest, as after a quoted value, so that one step at the
      // end of the loop removes it for both branches.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (name.empty() || !IsToken(name)) {
      return InvalidArgument(fmt::format("mime: invalid media parameter in '{}'", value));
    }
    // When a parameter name repeats, the last value wins.
    mt.params[name] = std::move(val);
    if (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
  }
  return mt;
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), delimiter_("--" + std::move(boundary)) {}

Result<std::optional<BodyPart>> MultipartReader::Next() {
  if (done_) return std::optional<BodyPart>();
  // The delimiter starts with two dashes, so a size of 2 means that the boundary is empty.
  if (delimiter_.size() <= 2) return IOError("multipart: no boundary");
  if (!started_) {
    // The first delimiter may open the body or follow a preamble.
    size_t at = body_.rfind(delimiter_, 0) == 0 ? 0 : body_.find("\r\n" + delimiter_);
    if (at == std::string_view::npos) return IOError("multipart: no part in the body");
    // A delimiter found after a preamble is preceded by CRLF, which the extra 2 skips.
    pos_ = at == 0 ? delimiter_.size() : at + 2 + delimiter_.size();
    started_ = true;
  }
  // Once started, pos_ points just past a delimiter. Two dashes there mark the closing one;
  // otherwise blanks and a CRLF must follow before the part's headers.
  std::string_view rest = body_.substr(pos_);
  if (rest.rfind("--", 0) == 0) {
    done_ = true;
    return std::optional<BodyPart>();
  }
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.rfind("\r\n", 0) != 0) {
    return IOError(rest.empty() ? "multipart: unexpected end of the body"
                                : "multipart: malformed delimiter line");
  }
  rest.remove_prefix(2);
  VESK_ASSIGN_OR_RETURN(Headers headers, ReadHeaders(rest));
  // The CRLF before a delimiter belongs to the delimiter, so it is left out of the part's body.
  const size_t end = rest.find("\r\n" + delimiter_);
  if (end == std::string_view::npos) return IOError("multipart: unexpected end of the body");
  BodyPart part;
  part.headers = std::move(headers);
  part.body = rest.substr(0, end);
  // Since rest is a view into body_, the pointer difference is its offset there. With boundary "b"
  // and the body "--b\r\n\r\nhi\r\n--b--", rest starts at 7 and end is 2, so pos_ becomes 7 + 2 +
  // 2 + 3 = 14, where the closing dashes stand. A failure before this line leaves pos_ unchanged,
  // so calling again reports the same failure.
  pos_ = static_cast<size_t>(rest.data() - body_.data()) + end + 2 + delimiter_.size();
  return std::optional<BodyPart>(std::move(part));
}

Result<HttpMessage> ParseHttpResponse(std::string_view text) {
  const size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return IOError("malformed HTTP response: no status line");
  HttpMessage m;
  m.start_line = std::string(text.substr(0, eol));
  text.remove_prefix(eol + 2);
  // "HTTP/1.1 204 No Content"
  if (m.start_line.rfind("HTTP/1.", 0) != 0 || m.start_line.size() < 12 || m.start_line[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(m.start_line[9])) ||
      !std::isdigit(static_cast<unsigned char>(m.start_line[10])) ||
      !std::isdigit(static_cast<unsigned char>(m.start_line[11])) ||
      (m.start_line.size() > 12 && m.start_line[12] != ' ')) {
    return IOError(fmt::format("malformed HTTP response: status line '{}'", m.start_line));
  }
  // The checks above guarantee three digits at offsets 9 to 11, so std::stoi cannot throw.
  m.status = std::stoi(m.start_line.substr(9, 3));
  VESK_ASSIGN_OR_RETURN(m.headers, ReadHeaders(text));
  if (auto len = m.headers.Get("Content-Length")) {
    size_t n = 0;
    for (char c : *len) {
      // Testing n before it grows keeps the multiplication far from overflowing 64 bits, however
      // many digits the header has.
      if (!std::isdigit(static_cast<unsigned char>(c)) || n > (size_t{1} << 40)) {
        return IOError(fmt::format("malformed HTTP response: Content-Length '{}'", *len));
      }
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    // An empty value passes the loop with n at 0, so it has to be rejected here. Bytes beyond the
    // stated length are dropped, not treated as an error.
    if (len->empty() || n > text.size()) {
      return IOError("malformed HTTP response: body shorter than its Content-Length");
    }
    text = text.substr(0, n);
  }
  m.body = text;
  return m;
}

}  // namespace vesk::http
