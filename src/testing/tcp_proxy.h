#pragma once

#include <atomic>
#include <string>

#include "testing/raw_server.h"

namespace vesk::testing {

// A TCP proxy on 127.0.0.1 in front of one server, for outage tests: Cut()
// ends every connection and ends new ones at once (as a stopped server
// would); Silence() keeps every connection open, new ones included, but
// passes nothing on (as a hung server would); Restore() lets connections
// through again (ending the silenced ones).
class TcpProxy {
 public:
  TcpProxy(std::string target_host, int target_port);

  int port() const { return server_.port(); }
  void Cut();
  void Silence() { silent_ = true; }
  void Restore();

 private:
  void Serve(int fd, const std::atomic<bool>& stop);

  std::string host_;
  int target_port_;
  std::atomic<bool> cut_{false};
  std::atomic<bool> silent_{false};
  std::atomic<int> generation_{0};
  RawServer server_;  // last: its threads stop before the members above go
};

}  // namespace vesk::testing
