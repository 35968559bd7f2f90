/*
 * Listens on a loopback port and gives each accepted connection a thread that runs the handler.
 * The acceptor thread polls in short turns so that it notices stop_, and records descriptors and
 * threads in fds_ and workers_, which the destructor uses to unblock and join them. The free
 * functions are blocking socket helpers that a handler can build its answers from.
 */
#include "testing/raw_server.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::testing {

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname then tells which.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("RawServer: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses listen_fd_ at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  // The order matters: with the acceptor joined, fds_ and workers_ no longer grow; shutdown then
  // wakes handlers blocked on their sockets so that the joins can finish. Descriptors are closed
  // after that, so a number cannot be reused while a handler still holds it.
  stop_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int fd : fds_) ::close(fd);
}

std::string RawServer::authority() const { return "127.0.0.1:" + std::to_string(port_); }

void RawServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit bounds how long the destructor waits for this loop; a blocking accept would
    // not see stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { handler_(fd, stop_); });
  }
}

std::string ReadHttpRequest(int fd) {
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    data.append(buf, static_cast<size_t>(n));
    // The whole of data is searched, since the blank line may be split between two reads.
    head_end = data.find("\r\n\r\n");
  }
  std::string head = data.substr(0, head_end + 4);
  size_t want = 0;
  for (const char* name : {"Content-Length:", "content-length:"}) {
    // Both names are 15 characters long, hence pos + 15; strtoul skips the space and stops at the
    // line's end. Without either spelling the body counts as empty.
    auto pos = head.find(name);
    if (pos != std::string::npos) want = std::strtoul(head.c_str() + pos + 15, nullptr, 10);
  }
  // Body bytes that came along with the head count already: with a length of 10 and 4 bytes here,
  // 6 are still awaited. They are read off the socket and dropped.
  size_t have = data.size() - head.size();
  while (have < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  return head;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SleepUnless(const std::atomic<bool>& stop, int millis) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (!stop && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vesk::testing
