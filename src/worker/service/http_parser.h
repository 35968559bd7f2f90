#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/service/http_body.h"

namespace vesk::worker {

// One HTTP/1.x request, read whole: the body is already de-chunked and
// decompressed.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  // The path of the target as sent (absolute-form reduced to its path), not
  // percent-decoded: routes match the bytes a front proxy saw.
  std::string path;
  std::string version;
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;

  bool has_param(std::string_view key) const;
  // The first value of a query parameter, empty when absent.
  std::string get_param_value(std::string_view key) const;
  // The first value of a header (name without regard to case), empty when absent.
  std::string_view header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;

  void set_content(std::string text, std::string_view type) {
    body = std::move(text);
    content_type = type;
  }
};

// The reason phrase of a status line.
std::string_view HttpReason(int status);

// The status line and header block of an answer (Content-Length always, the
// Connection header as `keep_alive` says).
std::string FormatResponseHead(const HttpResponse& res, bool keep_alive);

struct RequestLimits {
  // Bodies are capped while they are read, after de-chunking and after
  // decompression.
  size_t max_body_bytes = 32 << 20;
  size_t max_request_line = 8 << 10;
  // The whole header block (and the trailers of a chunked body).
  size_t max_header_bytes = 64 << 10;
  size_t max_headers = 100;
};

// Reads HTTP/1.1 requests (RFC 9112) from the bytes of one connection, as
// they arrive, with nothing but those bytes as input: no socket, no clock.
// It is strict where two readers of the same bytes could disagree (a front
// proxy and this server): lines end in CRLF only, field values hold no
// control bytes, chunk extensions follow their grammar, an HTTP/1.1 request
// carries exactly one Host, a body is framed one way only, and a path with
// an encoded "/" or NUL is refused. What one request can hold is bounded by
// the limits. Not safe for concurrent use.
class RequestParser {
 public:
  enum class Step {
    kNeedBytes,  // Push more bytes, then call Next again
    kHead,       // the request line and headers are read (once per request)
    kRequest,    // request() is complete; Reset before the next one
    kRefuse,     // refusal() is the status to answer with; the connection ends
  };

  explicit RequestParser(RequestLimits limits);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Bytes as they came from the peer. What is not consumed yet is kept
  // (pipelined requests wait for their turn).
  void Push(std::string_view bytes);
  Step Next();
  // Starts the next request with the bytes left over.
  void Reset();

  // Bytes pushed and not yet consumed.
  bool buffered() const { return pos_ < buf_.size(); }
  HttpRequest& request() { return req_; }
  int refusal() const { return refusal_; }
  // After kHead: the client waits for "100 Continue" before its body.
  bool expects_continue() const { return expects_continue_; }
  // After kRequest: whether the connection may carry another request.
  bool keep_alive() const { return keep_alive_; }

 private:
  enum class State {
    kStart,
    kHeaders,
    kBody,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailers,
    kDone,
    kFailed
  };
  enum class LineEnd { kLine, kNeedMore, kTooLong, kBad };

  // The next line without its CRLF, at most `max` bytes.
  LineEnd Line(size_t max, std::string_view* line);
  Step Fail(int status);
  // Checks the request line and fills method, target, path, query.
  int RequestLine(std::string_view line);
  // One header (or trailer) field line into `out` (null: checked, dropped).
  int FieldLine(std::string_view line, bool trailer);
  // Framing, Host, Connection and coding rules once the head is read.
  int Head();
  // Body bytes as sent, into the decoder.
  int Body(std::string_view raw);
  int ChunkLine(std::string_view line);
  int Finish();

  RequestLimits limits_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scanned_ = 0;  // bytes after pos_ already searched for a line end
  State state_ = State::kStart;
  HttpRequest req_;
  int refusal_ = 0;
  size_t header_bytes_ = 0;
  size_t remaining_ = 0;  // of a Content-Length body or of a chunk
  size_t framed_bytes_ = 0;
  bool chunked_ = false;
  bool expects_continue_ = false;
  bool keep_alive_ = false;
  bool head_reported_ = false;
  std::unique_ptr<BodyDecoder> decoder_;
};

}  // namespace vesk::worker
