#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/io/stream.h"

namespace vesk::http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order they were added; names compare without regard
// to case, and a name may repeat.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first field of that name.
  std::optional<std::string> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Header>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Header> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `s` without the blanks (spaces and tabs) around it, as around header
// values and chunk sizes.
std::string_view TrimBlanks(std::string_view s);

// The size of a chunk of a chunked body from its size line (hexadecimal,
// blanks and any ";extension" ignored); nullopt when the line holds none or
// more than 15 hex digits.
std::optional<size_t> ParseChunkSize(std::string_view line);

struct QueryParam {
  std::string name;   // not encoded
  std::string value;  // not encoded
};

// One HTTP exchange to send. Plain data: signers add headers to it before it
// is sent, and a retry sends it again.
struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  // The authority as the Host header carries it: "host" or "host:port"
  // (the port only when it is not the scheme's default).
  std::string host;
  // Percent-encoded exactly as it goes on the wire.
  std::string path = "/";
  // Sent in this order, each name and value encoded with UriEncode.
  std::vector<QueryParam> query;
  Headers headers;

  // The body: the bytes below, or, when body_stream is set, that stream
  // (borrowed: it must outlive the exchange, response body included).
  std::string body;
  ReadStream* body_stream = nullptr;
  // Length of body_stream; -1 when unknown (then sent chunked).
  int64_t body_length = -1;

  // How long the exchange may go without moving a byte in either direction
  // before it is given up; zero takes the transport's default.
  std::chrono::milliseconds stall_timeout{0};

  // Whether sending the request twice does no harm. Unset: by method, as
  // HTTP defines idempotence (GET, HEAD, PUT, DELETE, OPTIONS yes; POST and
  // PATCH no). A store client sets it for a POST that it knows to be safe
  // (a batch deletion) or clears it for a PUT that is not.
  std::optional<bool> repeatable;
  bool SafeToRepeat() const;

  bool HasBody() const { return body_stream != nullptr || !body.empty(); }
  // Bytes to send, or -1 when unknown.
  int64_t BodyLength() const {
    return body_stream != nullptr ? body_length : static_cast<int64_t>(body.size());
  }
  // The query as it goes on the wire, without "?" ("" when there is none).
  std::string QueryString() const;
  std::string Url() const;
  // "METHOD scheme://host/path": for error texts and logs. Leaves out the
  // query, which may carry a signature or token.
  std::string Describe() const;
};

// An answer whose status line and headers have arrived.
struct Response {
  int status = 0;
  Headers headers;
  // The body, pulled as it arrives; never null. Whoever holds the response
  // owns the stream: reading it to its end lets the connection be reused,
  // dropping it early closes the connection.
  std::unique_ptr<ReadStream> body;

  bool ok() const { return status >= 200 && status < 300; }
};

}  // namespace vesk::http
