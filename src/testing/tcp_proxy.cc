/*
 * Relays bytes between clients and the target, each Serve() call pairing one client socket with
 * its own connection to the target. Cut(), Silence() and Restore() never touch a socket: they
 * change flags and generation_, and the running Serve() loops notice and act on their own
 * connections.
 */
#include "testing/tcp_proxy.h"

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::testing {
namespace {

int ConnectTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

TcpProxy::TcpProxy(std::string target_host, int target_port)
    : host_(std::move(target_host)),
      target_port_(target_port),
      server_([this](int fd, const std::atomic<bool>& stop) { Serve(fd, stop); }) {}

void TcpProxy::Cut() {
  // The flag goes first: a Serve() that starts after the generation change already sees cut_ and
  // does not connect.
  cut_ = true;
  ++generation_;
}

void TcpProxy::Restore() {
  if (silent_.exchange(false)) ++generation_;
  cut_ = false;
}

void TcpProxy::Serve(int client, const std::atomic<bool>& stop) {
  const int generation = generation_;
  if (silent_) {
    while (silent_ && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  const int server = cut_ ? -1 : ConnectTo(host_, target_port_);
  char buf[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  bool done = server < 0;
  while (!done && !stop && generation_ == generation) {
    if (silent_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Waits at most 50 ms, so that flag changes are noticed on idle connections too.
    if (::poll(fds, 2, 50) < 0) break;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // End of stream or an error on either side ends both. n is tested first, so -1 never becomes
      // the length of a view.
      done = n <= 0 || !WriteAll(i == 0 ? server : client, std::string_view(buf, n));
    }
  }
  ::shutdown(client, SHUT_RDWR);
  if (server >= 0) ::close(server);
}

}  // namespace vesk::testing
