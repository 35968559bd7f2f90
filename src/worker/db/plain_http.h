#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/status.h"

namespace vesk::worker {

// A keep-alive HTTP/1.1 client for one server over plain TCP (the worker's
// InfluxDB): each request takes an idle connection or opens one, writes the
// request in one call and reads the answer with blocking reads into the
// connection's own buffer, so a request costs a send and a receive or two.
// Safe for concurrent use: a connection serves one request at a time.
class PlainHttpClient {
 public:
  struct Answer {
    int status = 0;
    std::string body;
  };

  // authority: "host:port" ("[v6]:port" for an IPv6 address).
  PlainHttpClient(std::string authority, std::chrono::milliseconds connect_timeout);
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
  // and start with "METHOD http://authority/path".
  Result<Answer> Send(std::string_view method, std::string_view target, std::string_view fields,
                      std::string_view body, std::chrono::milliseconds stall, size_t max_body);

 private:
  Result<std::unique_ptr<Conn>> Connect(const std::string& describe);

  std::string authority_;
  std::string host_;
  std::string port_;
  std::chrono::milliseconds connect_timeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace vesk::worker
