#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/status.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace vesk::worker {

// A keep-alive HTTP/1.1 client of the worker's own for one server (its
// InfluxDB), over TCP or TLS: each request takes an idle connection or
// opens one, writes the request in one call and reads the answer with
// blocking reads into the connection's own buffer, so a request costs a
// send and a receive or two. Safe for concurrent use: a connection serves
// one request at a time. TLS connections write with write(2): the program
// must ignore SIGPIPE (vesk-worker does).
class PlainHttpClient {
 public:
  struct Answer {
    int status = 0;
    std::string body;
  };

  // TLS to the server, its certificate verified against `ca_file` (the
  // system's CAs when empty) and the host name or address of the authority.
  struct Tls {
    std::string ca_file;
  };

  // authority: "host:port" ("[v6]:port" for an IPv6 address). Without
  // `tls`, plain TCP.
  PlainHttpClient(std::string authority, std::chrono::milliseconds connect_timeout,
                  std::optional<Tls> tls = std::nullopt);
  ~PlainHttpClient();
  PlainHttpClient(const PlainHttpClient&) = delete;
  // One connection with its receive buffer.
  struct Conn;
  PlainHttpClient& operator=(const PlainHttpClient&) = delete;

  // Sends one request. `target`: path and query as they go on the wire;
  // `fields`: further header lines, each ending in "\r\n". An exchange in
  // which no byte moves for `stall` fails, as does a body over `max_body`.
  // A kept connection that the server closed meanwhile (nothing of the
  // answer came) is replaced by a new one once. Failures are kUnavailable
  // and start with "METHOD http://authority/path" (https:// over TLS).
  Result<Answer> Send(std::string_view method, std::string_view target, std::string_view fields,
                      std::string_view body, std::chrono::milliseconds stall, size_t max_body);

 private:
  Result<std::unique_ptr<Conn>> Connect(const std::string& describe);
  // The TLS handshake on a new connection, the peer verified.
  Status Handshake(Conn& c, const std::string& describe);

  std::string authority_;
  std::string host_;
  std::string port_;
  std::chrono::milliseconds connect_timeout_;
  const bool use_tls_;
  // With TLS: the settings of every connection, and why there are none when
  // they could not be made (then every request fails with it).
  std::shared_ptr<ssl_ctx_st> tls_;
  std::string tls_failure_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace vesk::worker
