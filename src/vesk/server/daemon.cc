#include "vesk/server/daemon.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "vesk/base/log.h"
#include "vesk/base/status.h"
#include "vesk/server/buffered_io.h"
#include "vesk/server/slave.h"

namespace vesk::server {

std::atomic<int32_t> clientCount{0};

namespace {

std::string FormatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "?";
}

// A listening socket on the first address of "localhost" that works, IPv4
// before IPv6. *bound gets the address actually bound (with the port the
// system picked for port 0).
Result<int> openListener(int64_t port, std::string* bound) {
  if (port < 0 || port > 65535) {
    return InvalidArgument(fmt::format("listen tcp: address {}: invalid port", port));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo("localhost", service.c_str(), &hints, &res); rc != 0) {
    return IOError(fmt::format("listen tcp: lookup localhost: {}", ::gai_strerror(rc)));
  }
  std::vector<const addrinfo*> candidates;
  for (int family : {AF_INET, AF_INET6}) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == family) candidates.push_back(ai);
    }
  }
  Status last = IOError("listen tcp: no address for localhost");
  for (const addrinfo* ai : candidates) {
    const std::string addr = FormatAddr(ai->ai_addr);
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = ErrnoStatus("listen tcp " + addr + ": socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = ErrnoStatus("listen tcp " + addr + ": bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = ErrnoStatus("listen tcp " + addr + ": listen", errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *bound = FormatAddr(reinterpret_cast<sockaddr*>(&ss));
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return last;
}

void handleClient(int fd, std::string peer, const StoreOptions& store_options) {
  {
    // A client that takes no data fails the send after the stall limit.
    const timeval send_limit{static_cast<time_t>(kStallLimit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    InputLimits limits;
    limits.request = kRequestLimit;
    limits.stall = kStallLimit;
    TimedFdReader in(fd, limits);
    FdWriter out(fd);
    BufferedReader reader(in);
    BufferedWriter writer(out);
    HandleCommands(reader, writer, store_options, &in);
    // What the loop left unsent; a client that has gone needs no log line.
    (void)writer.Flush();
  }
  ::close(fd);
  --clientCount;
  VESK_LOG("Client {} disconnected", peer);
}

// Accept errors that pass once connections close or memory frees up: the
// server waits and tries again rather than dropping every client.
bool Transient(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accepts connections for ever, one thread each.
[[noreturn]] void listen(int listener, const StoreOptions& store_options) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int conn = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      // A connection reset before it was accepted is no error of ours.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      VESK_LOG("Error accepting: {}", ErrnoStatus("accept", err).message());
      if (!Transient(err)) std::_Exit(1);
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    const std::string peer = FormatAddr(reinterpret_cast<sockaddr*>(&ss));
    if (clientCount.load() >= kMaxClients) {
      VESK_LOG("Client {} refused: {} clients connected, the most served at once", peer,
               kMaxClients);
      ::close(conn);
      continue;
    }
    // Answers are small and each waits for the next request: send them now.
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int32_t count = ++clientCount;
    VESK_LOG("Client ({}) connected from {}, handling...", count, peer);
    try {
      // The options outlive every connection: HandleConnections never returns.
      std::thread(handleClient, conn, peer, std::cref(store_options)).detach();
    } catch (const std::system_error& e) {
      VESK_LOG("Client {} dropped: cannot start a thread: {}", peer, e.what());
      ::close(conn);
      --clientCount;
    }
  }
}

}  // namespace

void HandleConnections(int64_t port, const StoreOptions& store_options) {
  const std::string addr = fmt::format("localhost:{}", port);
  std::string bound;
  Result<int> listener = openListener(port, &bound);
  if (!listener.ok()) {
    VESK_LOG("Error listening '{}': {}", addr, listener.status().message());
    std::_Exit(1);
  }
  VESK_LOG("Listening {}", bound);
  listen(*listener, store_options);
}

}  // namespace vesk::server
