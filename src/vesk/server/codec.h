#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/status.h"

// The command server's wire format, free of any I/O so that it can be tested
// and fuzzed on its own. A message in either direction is a header line with
// the decimal length of the JSON text that follows ("41\n{...}"); no line end
// follows the JSON. Upload payloads and download data travel raw, unframed,
// right after their request or answer.
namespace vesk::server {

// A client's request. Unset keys leave the zero values.
struct Request {
  std::string Cmd;         // "cmd": "U", "D" or "L"
  std::string Obj;         // "o": object id
  std::string BucketName;  // "b"
  int64_t StreamNum = 0;   // "sn"
  int64_t TimeFrom = 0;    // "tf", Unix seconds
  int64_t TimeTo = 0;      // "tt", Unix seconds
  int64_t Time = 0;        // "ts", Unix seconds: an upload's chunk start
  std::string Codec;       // "c"
  int64_t Size = 0;        // "s": length of the upload payload that follows
  std::string ChunkName;   // "chunk"
  // "s" was given a value that is no integer ("5", 5.0, [1], true, null,
  // or out of range): an upload's payload length is then unknown.
  bool size_malformed = false;
};

// The server's answer.
struct Response {
  std::string Error;                // "e", always written
  int64_t Size = 0;                 // "s", written when non-zero
  std::vector<std::string> Chunks;  // "c", written when non-empty
};

// Decodes a request the way clients written against Go's encoding/json
// expect: keys match without regard to case, unknown keys are ignored, a
// value of the wrong type leaves only its field untouched (for "s" it also
// sets size_malformed), and text that is not one valid JSON object gives an
// empty request. Never fails.
Request DecodeRequest(std::string_view json);

// Compact JSON for upload and download answers, indented JSON (one space per
// level) for list answers.
std::string EncodeResponse(const Response& response, bool indented);

// The header line followed by the JSON text.
std::string FrameMessage(std::string_view json);

// Requests are small JSON objects; anything announced beyond this is refused
// before a buffer is allocated for it.
inline constexpr int64_t kMaxRequestSize = 1 << 20;

// Reads the length from a size line (without its line end). Fails on text
// that is not a decimal integer (with the message of Go's strconv.Atoi, which
// clients already know), on a negative length and on one above
// kMaxRequestSize.
Result<int64_t> ParseRequestSize(std::string_view line);

// The error for a size line that does not fit the reader's buffer; `partial`
// is what was read of it.
Status SizeLineTooLong(std::string_view partial);

}  // namespace vesk::server
