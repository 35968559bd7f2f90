#include "worker/service/http_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "vesk/http/message.h"
#include "vesk/http/url.h"
#include "worker/service/http_body.h"
#include "worker/util/send_all.h"

namespace vesk::worker {

using Clock = std::chrono::steady_clock;

namespace {

// Why bytes could not be read.
enum class ReadEnd { kOk, kClosed, kTimeout };

}  // namespace

struct HttpServer::Shared {
  HttpServerOptions options;
  Handler handler;
  Refusal refusal;
  Done done;

  // One accepted connection.
  struct Conn {
    std::string client;
    bool reserved = false;
    // Waiting for a request's first byte, since `since`.
    bool idle = true;
    Clock::time_point since;
    // Closed to make room; no longer counted.
    bool evicted = false;
  };
  enum class Admit { kGeneral, kReserved, kRefused };

  std::mutex mu;
  std::condition_variable cv;
  // By socket: a socket is closed only after its entry is erased, so its
  // number is not reused while the entry lives.
  std::map<int, Conn> conns;
  size_t general = 0;
  size_t reserved = 0;
  std::map<std::string, size_t> per_client;  // general connections by address
  // Set once by Stop under mu and never reset.
  bool stopping = false;
  int listen_fd = -1;
  int wake[2] = {-1, -1};

  // Runs once the server, Serve and every connection thread have let go.
  ~Shared() {
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Marks a connection idle or busy; false when it is to end (the server
  // stops, or the connection was closed to make room).
  bool SetIdle(int fd, bool is_idle) {
    std::lock_guard<std::mutex> lock(mu);
    Conn& c = conns[fd];
    c.idle = is_idle;
    if (is_idle) c.since = Clock::now();
    return !stopping && !c.evicted;
  }

  // Takes a new connection into one of the pools, or not. Called with mu
  // held.
  Admit Take(int fd, const std::string& client) {
    size_t& mine = per_client[client];
    Admit kind = Admit::kRefused;
    if (general < options.max_connections && mine < options.max_connections_per_client) {
      kind = Admit::kGeneral;
    } else if (options.reserved_for && options.reserved_connections > 0) {
      if (reserved < options.reserved_connections || EvictWaitingReserved()) {
        kind = Admit::kReserved;
      }
    }
    if (kind == Admit::kRefused) {
      if (mine == 0) per_client.erase(client);
      return kind;
    }
    Conn& c = conns[fd];
    c.client = client;
    c.since = Clock::now();
    c.reserved = kind == Admit::kReserved;
    if (c.reserved) {
      ++reserved;
      if (mine == 0) per_client.erase(client);
    } else {
      ++general;
      ++mine;
    }
    return kind;
  }

  // Closes the reserved connection that has waited longest without sending
  // a request; false when every one of them is busy.
  bool EvictWaitingReserved() {
    auto victim = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      const Conn& c = it->second;
      if (!c.reserved || !c.idle || c.evicted) continue;
      if (victim == conns.end() || c.since < victim->second.since) victim = it;
    }
    if (victim == conns.end()) return false;
    Release(victim->second);
    victim->second.evicted = true;
    ::shutdown(victim->first, SHUT_RDWR);
    return true;
  }

  // Gives back a connection's place in its pool. Called with mu held.
  void Release(const Conn& c) {
    if (c.evicted) return;
    if (c.reserved) {
      --reserved;
      return;
    }
    --general;
    auto it = per_client.find(c.client);
    if (it != per_client.end() && --it->second == 0) per_client.erase(it);
  }

  // The connection's thread ends: its entry goes, then its socket.
  void End(int fd) {
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = conns.find(fd);
      if (it != conns.end()) {
        Release(it->second);
        conns.erase(it);
      }
      ::close(fd);
    }
    cv.notify_all();
  }
};

namespace {

// One connection's reading and writing, every step bounded by a deadline.
class Connection {
 public:
  Connection(int fd, HttpServer::Shared* shared, std::string remote, bool reserved)
      : fd_(fd),
        s_(*shared),
        remote_(std::move(remote)),
        reserved_(reserved),
        parser_(shared->options.limits()) {}

  void Run();

 private:
  using Deadline = Clock::time_point;

  // Waits for the socket to be readable (or writable) until `deadline`.
  bool Wait(short events, Deadline deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      // The count was cut to whole milliseconds, so one is added to avoid waking early; the 60000
      // cap keeps the value within int, and the loop polls again until the deadline.
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  // Hands what the socket has to the parser.
  ReadEnd Fill(Deadline deadline) {
    if (!Wait(POLLIN, deadline)) return ReadEnd::kTimeout;
    char tmp[16 << 10];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        parser_.Push(std::string_view(tmp, static_cast<size_t>(n)));
        return ReadEnd::kOk;
      }
      if (n < 0 && errno == EINTR) continue;
      return ReadEnd::kClosed;
    }
  }

  bool WriteAll(std::string_view head, std::string_view body) {
    // One deadline covers the whole answer, so a client reading slowly cannot renew it.
    const Deadline deadline = Clock::now() + s_.options.write_timeout;
    return SendAll(fd_, head, body, MSG_DONTWAIT, [&] { return Wait(POLLOUT, deadline); });
  }

  bool Answer(const HttpRequest& req, HttpResponse& res, bool keep_alive) {
    const bool head_only = req.method == "HEAD";
    return WriteAll(FormatResponseHead(res, keep_alive),
                    head_only ? std::string_view() : std::string_view(res.body));
  }

  // Answers a request the server refuses and ends the connection.
  void Refuse(HttpRequest& req, int status, Clock::time_point start) {
    HttpResponse res;
    res.status = status;
    s_.refusal(req, res);
    Answer(req, res, false);
    s_.done(req, res, Clock::now() - start);
    const Deadline soon = Clock::now() + std::chrono::milliseconds(500);
    Drain(reserved_ ? soon : std::max(start + s_.options.request_deadline, soon));
  }

  // After a refusal the client may still be sending (most clients write the
  // whole body before they read): read and drop what it sends, within the
  // request's deadline and a byte budget, so that closing with unread data
  // does not reset the connection before the answer is read.
  void Drain(Deadline deadline) {
    ::shutdown(fd_, SHUT_WR);
    // With the default 32 MiB body limit this comes to 65 MiB.
    const size_t budget = 2 * s_.options.max_body_bytes + (1 << 20);
    size_t dropped = 0;
    char tmp[64 << 10];
    while (dropped < budget && Wait(POLLIN, deadline)) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }

  // Reads one request; 0 when complete, else the status to refuse it with
  // (-1: end the connection without an answer).
  int Read(Deadline deadline);

  int fd_;
  HttpServer::Shared& s_;
  std::string remote_;
  bool reserved_;
  RequestParser parser_;
};

int Connection::Read(Deadline deadline) {
  for (;;) {
    switch (parser_.Next()) {
      case RequestParser::Step::kNeedBytes:
        switch (Fill(deadline)) {
          case ReadEnd::kOk:
            continue;
          case ReadEnd::kTimeout:
            return 408;
          case ReadEnd::kClosed:
            return -1;
        }
        return -1;
      case RequestParser::Step::kHead: {
        const HttpRequest& req = parser_.request();
        if (reserved_ && !s_.options.reserved_for(req.method, req.path)) return 503;
        if (parser_.expects_continue() && !WriteAll("HTTP/1.1 100 Continue\r\n\r\n", {})) {
          return -1;
        }
        continue;
      }
      case RequestParser::Step::kRefuse:
        return parser_.refusal();
      case RequestParser::Step::kRequest:
        return 0;
    }
  }
}

void Connection::Run() {
  const HttpServerOptions& o = s_.options;
  for (;;) {
    if (!s_.SetIdle(fd_, true)) return;
    // Waits for the next request's first byte.
    if (!parser_.buffered()) {
      const auto wait = reserved_ ? o.reserved_wait : o.idle_timeout;
      if (Fill(Clock::now() + wait) != ReadEnd::kOk) return;
    }
    if (!s_.SetIdle(fd_, false)) {
      // Stopping: the request that just began is not taken.
      return;
    }
    const Clock::time_point start = Clock::now();
    const int refused = Read(start + (reserved_ ? o.reserved_wait : o.request_deadline));
    HttpRequest& req = parser_.request();
    req.remote_addr = remote_;
    if (refused < 0) return;
    if (refused > 0) {
      Refuse(req, refused, start);
      return;
    }
    // A reserved place serves one request.
    bool keep_alive = parser_.keep_alive() && !reserved_;
    HttpResponse res;
    s_.handler(req, res);
    {
      std::lock_guard<std::mutex> lock(s_.mu);
      if (s_.stopping) keep_alive = false;
    }
    const bool written = Answer(req, res, keep_alive);
    s_.done(req, res, Clock::now() - start);
    if (!written || !keep_alive) return;
    parser_.Reset();
  }
}

std::string PeerAddress(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, host, sizeof host);
  } else if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, host,
                sizeof host);
  }
  // Stays empty for any other address family.
  return host;
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options, Handler handler, Refusal refusal, Done done)
    : shared_(std::make_shared<Shared>()) {
  shared_->options = options;
  shared_->handler = std::move(handler);
  shared_->refusal = std::move(refusal);
  shared_->done = std::move(done);
}

// Does not wait for connection threads. They keep Shared alive, but what the callbacks refer to
// must outlive them; Stop followed by a true WaitIdle shows that they are done.
HttpServer::~HttpServer() { Stop(); }

Status HttpServer::Bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Status(StatusCode::kUnavailable, ::gai_strerror(rc));
  int fd = -1;
  std::string failure = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR only: with SO_REUSEPORT a second process could bind the
    // same port and a taken port would go unnoticed.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The first address that both binds and listens wins; the others are not tried.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    // Saved before close, which may change errno.
    failure = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return Status(StatusCode::kUnavailable, failure);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Asks the socket, not the argument, because port 0 lets the system choose.
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(addr).sin_port);
  if (::pipe2(shared_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    return Status(StatusCode::kUnavailable, std::strerror(errno));
  }
  // Stored only after the pipe exists, so a failed Bind leaves no listening socket behind.
  shared_->listen_fd = fd;
  return Status::OK();
}

void HttpServer::Serve() {
  std::shared_ptr<Shared> s = shared_;
  for (;;) {
    pollfd p[2] = {{s->listen_fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno != EINTR) return;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->stopping) {
        // New connections are refused from now on.
        ::close(s->listen_fd);
        s->listen_fd = -1;
        return;
      }
    }
    if (n <= 0 || !(p[0].revents & POLLIN)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(s->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give the connections in hand time to end.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const std::string client = PeerAddress(addr);
    Shared::Admit admit;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      admit = s->Take(fd, client);
    }
    if (admit == Shared::Admit::kRefused) {
      HttpRequest req;
      req.remote_addr = client;
      HttpResponse res;
      res.status = 503;
      s->refusal(req, res);
      const std::string answer = FormatResponseHead(res, false) + res.body;
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    std::thread([s, fd, client, reserved = admit == Shared::Admit::kReserved] {
      Connection(fd, s.get(), client, reserved).Run();
      s->End(fd);
    }).detach();
  }
}

void HttpServer::Stop() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (shared_->stopping) return;
  shared_->stopping = true;
  if (shared_->wake[1] >= 0) (void)!::write(shared_->wake[1], "x", 1);
  // Idle connections end now; busy ones after their answer.
  for (const auto& [fd, c] : shared_->conns) {
    if (c.idle) ::shutdown(fd, SHUT_RDWR);
  }
}

bool HttpServer::WaitIdle(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  return shared_->cv.wait_for(lock, deadline, [&] { return shared_->conns.empty(); });
}

}  // namespace vesk::worker
