#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::testing {

// A TCP server on 127.0.0.1 (a free port) that hands every accepted
// connection to `handler` on a thread of its own: for tests that need a
// server which misbehaves on purpose (answers half, stalls, closes). The
// handler should return soon after `stop` turns true; the destructor sets
// it, shuts every connection down and joins the threads.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;
  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string authority() const;
  int accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

// Reads one HTTP request (head and a Content-Length body) from fd; returns
// the head, or "" when the peer closed first.
std::string ReadHttpRequest(int fd);
bool WriteAll(int fd, std::string_view data);
// Sleeps in small steps until `stop` or the time is up.
void SleepUnless(const std::atomic<bool>& stop, int millis);

}  // namespace vesk::testing
