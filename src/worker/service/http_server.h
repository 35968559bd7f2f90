#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/base/status.h"

namespace vesk::worker {

// One HTTP/1.x request, read whole: the body is already de-chunked and
// decompressed.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, without the query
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

struct HttpServerOptions {
  // Bodies are capped while they are read, after de-chunking and after
  // decompression.
  size_t max_body_bytes = 32 << 20;
  size_t max_request_line = 8 << 10;
  // The whole header block (and the trailers of a chunked body).
  size_t max_header_bytes = 64 << 10;
  size_t max_headers = 100;
  // From a request's first byte until its whole body has arrived.
  std::chrono::milliseconds request_deadline{10000};
  // A kept-alive connection waits this long for the next request.
  std::chrono::milliseconds idle_timeout{10000};
  // Writing one answer.
  std::chrono::milliseconds write_timeout{10000};
  // Connections served at once; further ones are answered 503 and closed.
  size_t max_connections = 1024;
};

// A small HTTP/1.1 server: one thread per connection, keep-alive, every
// size and time bounded so that no client can hold memory, a thread or a
// slot past the limits above.
class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  // Writes the answer of a request the server refuses itself; the status is
  // already set (400, 408, 413, 414, 415, 431, 501, 503, 505).
  using Refusal = std::function<void(const HttpRequest&, HttpResponse&)>;
  // Called after each answer is written (or failed to be).
  using Done = std::function<void(const HttpRequest&, const HttpResponse&,
                                  std::chrono::nanoseconds latency)>;
  // What the server shares with its connection threads (which may end after
  // the server itself).
  struct Shared;

  HttpServer(HttpServerOptions options, Handler handler, Refusal refusal, Done done);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; port 0 takes a free one.
  Status Bind(const std::string& host, int port);
  int port() const { return port_; }
  // Accepts connections until Stop; returns then.
  void Serve();
  // Stops accepting and closes idle connections; requests in flight are
  // answered and their connections closed after that.
  void Stop();
  // Waits until no connection remains, at most `deadline`.
  bool WaitIdle(std::chrono::milliseconds deadline);

 private:
  std::shared_ptr<Shared> shared_;
  int port_ = 0;
};

}  // namespace vesk::worker
