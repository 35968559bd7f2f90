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
#include "worker/service/http_parser.h"

namespace vesk::worker {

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
  // Connections served at once for any request, and how many of them one
  // client address may hold.
  size_t max_connections = 1024;
  size_t max_connections_per_client = 256;
  // Beyond those caps, this many more connections are taken for requests
  // that `reserved_for` accepts (the orchestrator's probes, the metrics
  // scrape), so that no other client can starve them; any other request on
  // such a connection is answered 503. Each serves one request and must send
  // it within `reserved_wait`; when all are taken, the one that has waited
  // longest without a request is closed for the newcomer. Without
  // `reserved_for`, connections past the caps are answered 503 and closed.
  size_t reserved_connections = 16;
  std::chrono::milliseconds reserved_wait{2000};
  std::function<bool(std::string_view method, std::string_view path)> reserved_for;

  RequestLimits limits() const {
    return {max_body_bytes, max_request_line, max_header_bytes, max_headers};
  }
};

// A small HTTP/1.1 server: one thread per connection, keep-alive, every
// size and time bounded so that no client can hold memory, a thread or a
// slot past the limits above. Requests are read by RequestParser; this class
// only moves bytes between it, the handler and the sockets.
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
