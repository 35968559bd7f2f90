#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/base/status.h"
#include "vesk/http/message.h"

namespace vesk::http {

// A media type with its parameters (RFC 9110 section 8.3.1): type and
// parameter names in lower case, quoted values unquoted.
struct MediaType {
  std::string type;  // "multipart/mixed"
  std::map<std::string, std::string> params;
};
Result<MediaType> ParseMediaType(std::string_view value);

// One part of a multipart body: its headers and its bytes (a view into the
// body the reader was given).
struct BodyPart {
  Headers headers;
  std::string_view body;
};

// Reads the parts of a multipart body held in memory (RFC 2046 section
// 5.1.1): a preamble and an epilogue are skipped, lines end in CRLF.
// Not safe for concurrent use; the body must outlive the reader.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string boundary);
  // The next part, nullopt after the closing delimiter, or a failure when
  // the body breaks off or is malformed (its text says how).
  Result<std::optional<BodyPart>> Next();

 private:
  std::string_view body_;
  const std::string delimiter_;  // "--" boundary
  size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// An HTTP/1.x message held in memory, as a part of a batch answer carries
// it: the start line, the header fields and the body (Content-Length bytes
// when the header is there, else the rest).
struct HttpMessage {
  std::string start_line;
  int status = 0;  // responses only
  Headers headers;
  std::string_view body;
};
Result<HttpMessage> ParseHttpResponse(std::string_view text);

}  // namespace vesk::http
