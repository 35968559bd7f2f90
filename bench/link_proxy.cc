// A TCP proxy that stands for the network between a client and a store in
// the benchmarks: what it reads on one side it passes on to the other after a
// one-way delay, so that a request and its answer pay one round trip of
// 2 x delay, and a new connection its handshake's round trip before its
// first bytes arrive. With a rate, every direction is a link of that many
// bits a second shared by all connections: bytes leave in the order they
// came, each after the ones before it have been sent. One thread serves
// every connection; the delay is a time stamp on queued data, never a sleep.
// TLS passes through untouched.
//
//   bench_link_proxy --listen [127.0.0.1:]PORT --target [127.0.0.1:]PORT
//                    [--delay-ms MS] [--rate-mbit MBIT]
//
// Runs until stopped (SIGTERM or SIGINT), then prints how many connections
// it carried. Listens on 127.0.0.1 only.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopped = 0;

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Nanos = std::chrono::nanoseconds;

// Data held for one direction of one connection before reading more.
constexpr size_t kMaxQueued = 4 << 20;
constexpr size_t kReadSize = 64 << 10;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_link_proxy: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// "PORT" or "127.0.0.1:PORT"; any other host is refused.
int ParsePort(const std::string& text) {
  std::string port = text;
  if (auto colon = text.rfind(':'); colon != std::string::npos) {
    if (text.substr(0, colon) != "127.0.0.1") {
      std::fprintf(stderr, "bench_link_proxy: only 127.0.0.1 is served: %s\n", text.c_str());
      std::exit(2);
    }
    port = text.substr(colon + 1);
  }
  const int p = std::atoi(port.c_str());
  if (p <= 0 || p > 65535) {
    std::fprintf(stderr, "bench_link_proxy: bad port: %s\n", text.c_str());
    std::exit(2);
  }
  return p;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Chunk {
  Time due;
  std::string data;  // empty: the end of the stream
};

// One direction of one connection.
struct Flow {
  int from = -1, to = -1;
  std::deque<Chunk> queue;
  size_t queued = 0;
  size_t sent = 0;  // of the front chunk
  bool read_done = false;
  bool write_done = false;
  bool blocked = false;  // waiting for room to write
};

struct Conn {
  uint64_t id;
  Time opened;
  Flow up;    // client to target
  Flow down;  // target to client
  bool client_watched = true;
  bool target_watched = true;
  int client() const { return up.from; }
  int target() const { return up.to; }
};

class LinkProxy {
 public:
  LinkProxy(int listen_port, int target_port, double delay_ms, double rate_mbit)
      : target_port_(target_port),
        listen_port_(listen_port),
        delay_(Nanos(static_cast<int64_t>(delay_ms * 1e6))),
        nanos_per_byte_(rate_mbit > 0 ? 8e3 / rate_mbit : 0) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (epoll_ < 0 || timer_ < 0 || listener_ < 0) Die("setup");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Loopback(listen_port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
    if (::listen(listener_, 1024) != 0) Die("listen");
    Watch(listener_, EPOLLIN, kListenerKey);
    Watch(timer_, EPOLLIN, kTimerKey);
  }

  void Run() {
    std::vector<epoll_event> events(256);
    while (!stopped) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR) Die("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == kListenerKey) {
          Accept();
        } else if (key == kTimerKey) {
          uint64_t expirations;
          [[maybe_unused]] auto r = ::read(timer_, &expirations, sizeof expirations);
        } else {
          OnSocket(key >> 1, (key & 1) != 0, events[i].events);
        }
      }
      ReleaseDue();
      ArmTimer();
    }
    std::fprintf(stderr, "bench_link_proxy: %llu connections\n",
                 static_cast<unsigned long long>(next_id_ - 1));
  }

 private:
  static constexpr uint64_t kListenerKey = ~uint64_t{0};
  static constexpr uint64_t kTimerKey = ~uint64_t{0} - 1;

  void Watch(int fd, uint32_t events, uint64_t key) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll_ctl");
  }

  // A socket's interest: reading unless its outgoing flow is done or full,
  // writing while its incoming flow waits for room.
  void Update(Conn& c, bool target_side) {
    Flow& out = target_side ? c.down : c.up;  // read from this socket
    Flow& in = target_side ? c.up : c.down;   // written to it
    uint32_t events = 0;
    if (!out.read_done && out.queued < kMaxQueued) events |= EPOLLIN;
    if (in.blocked) events |= EPOLLOUT;
    // A socket with nothing to wait for leaves the set: a closed peer
    // would otherwise be reported again and again.
    bool& watched = target_side ? c.target_watched : c.client_watched;
    const int fd = target_side ? c.target() : c.client();
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (c.id << 1) | (target_side ? 1 : 0);
    if (events == 0) {
      if (watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      watched = false;
    } else {
      ::epoll_ctl(epoll_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
      watched = true;
    }
  }

  void Accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;
      const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(target_port_);
      if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        if (target >= 0) ::close(target);
        continue;
      }
      ::fcntl(target, F_SETFL, ::fcntl(target, F_GETFL) | O_NONBLOCK);
      NoDelay(client);
      NoDelay(target);
      auto conn = std::make_unique<Conn>();
      conn->id = next_id_++;
      conn->opened = Clock::now();
      conn->up.from = conn->down.to = client;
      conn->up.to = conn->down.from = target;
      Watch(client, EPOLLIN, conn->id << 1);
      Watch(target, EPOLLIN, (conn->id << 1) | 1);
      conns_.emplace(conn->id, std::move(conn));
    }
  }

  void OnSocket(uint64_t id, bool target_side, uint32_t events) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    Flow& out = target_side ? c.down : c.up;
    Flow& in = target_side ? c.up : c.down;
    if ((events & EPOLLOUT) && in.blocked) {
      in.blocked = false;
      if (!Flush(c, in)) return;
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !out.read_done) {
      if (!Read(c, out)) return;
    }
    // Both sides: writing here may have made room for the other side's
    // reads, and no timer of this connection may be left to notice.
    Update(c, false);
    Update(c, true);
  }

  // When data read now reaches the far side: after the bytes queued before
  // it on the same link have left, and its own have, and the delay.
  Time Due(Conn& c, Flow& f, size_t bytes) {
    const Time now = Clock::now();
    Time& free = &f == &c.up ? up_free_ : down_free_;
    const Time start = std::max(now, free);
    free = start + Nanos(static_cast<int64_t>(bytes * nanos_per_byte_));
    Time due = free + delay_;
    // The client's first bytes wait for the handshake: SYN, SYN-ACK, then
    // the data after them.
    if (&f == &c.up) due = std::max(due, c.opened + 3 * delay_);
    return due;
  }

  // Reads what is there into f's queue; false when the connection is gone.
  bool Read(Conn& c, Flow& f) {
    char buf[kReadSize];
    while (f.queued < kMaxQueued) {
      const ssize_t n = ::recv(f.from, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) {
        Close(c);
        return false;
      }
      const Time due = Due(c, f, static_cast<size_t>(n));
      f.queue.push_back({due, std::string(buf, static_cast<size_t>(n))});
      f.queued += static_cast<size_t>(n);
      timers_.push({due, c.id});
      if (n == 0) {
        f.read_done = true;
        return true;
      }
    }
    return true;
  }

  // Writes the due front of f; false when the connection is gone.
  bool Flush(Conn& c, Flow& f) {
    const Time now = Clock::now();
    while (!f.queue.empty() && !f.blocked && f.queue.front().due <= now) {
      Chunk& chunk = f.queue.front();
      if (chunk.data.empty()) {
        ::shutdown(f.to, SHUT_WR);
        f.write_done = true;
        f.queue.pop_front();
        if (c.up.write_done && c.down.write_done) {
          Close(c);
          return false;
        }
        continue;
      }
      const ssize_t n =
          ::send(f.to, chunk.data.data() + f.sent, chunk.data.size() - f.sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        f.blocked = true;
        break;
      }
      if (n <= 0) {
        Close(c);
        return false;
      }
      f.sent += static_cast<size_t>(n);
      if (f.sent == chunk.data.size()) {
        f.queued -= chunk.data.size();
        f.sent = 0;
        f.queue.pop_front();
      }
    }
    return true;
  }

  void ReleaseDue() {
    const Time now = Clock::now();
    while (!timers_.empty() && timers_.top().due <= now) {
      const uint64_t id = timers_.top().id;
      timers_.pop();
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      Conn& c = *it->second;
      if (!Flush(c, c.up) || !Flush(c, c.down)) continue;
      Update(c, false);
      Update(c, true);
    }
  }

  void ArmTimer() {
    itimerspec spec{};
    if (!timers_.empty()) {
      const auto ns = std::chrono::duration_cast<Nanos>(timers_.top().due.time_since_epoch());
      spec.it_value.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
      spec.it_value.tv_nsec = static_cast<long>(ns.count() % 1000000000);
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void Close(Conn& c) {
    ::close(c.client());
    ::close(c.target());
    conns_.erase(c.id);
  }

  struct Timer {
    Time due;
    uint64_t id;
    bool operator>(const Timer& o) const { return due > o.due; }
  };

  const int target_port_;
  const int listen_port_;
  const Nanos delay_;
  const double nanos_per_byte_;
  int epoll_ = -1, timer_ = -1, listener_ = -1;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  Time up_free_{}, down_free_{};
};

}  // namespace

int main(int argc, char** argv) {
  int listen_port = 0, target_port = 0;
  double delay_ms = 0, rate_mbit = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--listen" && has_value) {
      listen_port = ParsePort(argv[++i]);
    } else if (arg == "--target" && has_value) {
      target_port = ParsePort(argv[++i]);
    } else if (arg == "--delay-ms" && has_value) {
      delay_ms = std::atof(argv[++i]);
    } else if (arg == "--rate-mbit" && has_value) {
      rate_mbit = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s --listen [127.0.0.1:]PORT --target [127.0.0.1:]PORT "
                   "[--delay-ms MS] [--rate-mbit MBIT]\n",
                   argv[0]);
      return 2;
    }
  }
  if (listen_port == 0 || target_port == 0 || delay_ms < 0 || rate_mbit < 0) {
    std::fprintf(stderr, "bench_link_proxy: --listen and --target are needed\n");
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = [](int) { stopped = 1; };
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  LinkProxy(listen_port, target_port, delay_ms, rate_mbit).Run();
}
