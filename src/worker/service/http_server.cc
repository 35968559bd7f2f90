/*
 * Accepts TCP connections and answers HTTP/1.x requests on one detached thread per connection.
 * Serve accepts a socket and, below the connection limit, registers it in Shared; Connection::Run
 * then loops: wait for a byte, Read head and body, call the handler, Answer, report to done. A
 * request that breaks a limit or the syntax goes to Refuse, which ends the connection. Shared is
 * held by shared_ptr, so threads may outlive the HttpServer, and its mutex guards the socket map
 * and the stopping flag. Call Bind before Serve; Stop wakes Serve and idle connections, and
 * WaitIdle then waits for the rest.
 */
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

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // strchr also finds the terminating zero, hence the separate test for '\0'.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Splits on '?', '&' and '=' before decoding, so an encoded separator stays part of its name or
// value. "/a?x=1&&y" gives path "/a", x as "1" and y as an empty string; the empty pair is
// skipped.
void ParseTarget(HttpRequest& req) {
  std::string_view t = req.target;
  size_t q = t.find('?');
  req.path = http::UriDecode(t.substr(0, q), false);
  if (q == std::string_view::npos) return;
  std::string_view query = t.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = http::UriDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : http::UriDecode(pair.substr(eq + 1), true);
    req.params.emplace(std::move(key), std::move(value));
  }
}

// Why a request could not be read.
enum class ReadEnd { kOk, kClosed, kTimeout, kTooLong };

}  // namespace

bool HttpRequest::has_param(std::string_view key) const {
  return params.find(std::string(key)) != params.end();
}

std::string HttpRequest::get_param_value(std::string_view key) const {
  auto it = params.find(std::string(key));
  return it == params.end() ? std::string() : it->second;
}

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::string_view HttpReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return status >= 500 ? "Server Error" : "Client Error";
  }
}

struct HttpServer::Shared {
  HttpServerOptions options;
  Handler handler;
  Refusal refusal;
  Done done;

  std::mutex mu;
  std::condition_variable cv;
  // Connections by socket, with whether each waits for its next request.
  std::map<int, bool> idle;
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

  // Marks a connection idle or busy; false when the server stops (an idle
  // connection then ends).
  bool SetIdle(int fd, bool is_idle) {
    // Storing the state and reading stopping under one lock leaves no gap: either Stop finds the
    // connection idle and shuts it down, or this call returns false.
    std::lock_guard<std::mutex> lock(mu);
    idle[fd] = is_idle;
    return !stopping;
  }
};

namespace {

// One connection's reading and writing, every step bounded by a deadline.
class Connection {
 public:
  Connection(int fd, HttpServer::Shared* shared, std::string remote)
      : fd_(fd), s_(*shared), remote_(std::move(remote)) {}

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

  // Appends what the socket has to the buffer.
  ReadEnd Fill(Deadline deadline) {
    if (!Wait(POLLIN, deadline)) return ReadEnd::kTimeout;
    // Drops consumed bytes here, at once when all are used, else only past 64 KiB to avoid moving
    // data often. Offsets counted from pos_ stay valid, absolute ones do not.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > (64 << 10)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[16 << 10];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return ReadEnd::kOk;
      }
      if (n < 0 && errno == EINTR) continue;
      return ReadEnd::kClosed;
    }
  }

  // One line without its end ("\r\n" or "\n"), at most `max` bytes.
  ReadEnd Line(std::string* out, size_t max, Deadline deadline) {
    // Bytes after pos_ already searched (Fill may move the buffer's start).
    size_t scanned = 0;
    for (;;) {
      size_t nl = buf_.find('\n', pos_ + scanned);
      if (nl != std::string::npos) {
        size_t end = nl;
        if (end > pos_ && buf_[end - 1] == '\r') --end;
        if (end - pos_ > max) return ReadEnd::kTooLong;
        out->assign(buf_, pos_, end - pos_);
        pos_ = nl + 1;
        return ReadEnd::kOk;
      }
      // The extra byte leaves room for a '\r' whose '\n' has not arrived. With max 0, a lone "\r"
      // waits for more, while "ab" is too long at once.
      if (buf_.size() - pos_ > max + 1) return ReadEnd::kTooLong;
      scanned = buf_.size() - pos_;
      ReadEnd r = Fill(deadline);
      if (r != ReadEnd::kOk) return r;
    }
  }

  // Exactly n bytes to `sink`.
  template <typename Sink>
  ReadEnd Bytes(size_t n, Deadline deadline, Sink&& sink) {
    while (n > 0) {
      if (pos_ == buf_.size()) {
        ReadEnd r = Fill(deadline);
        if (r != ReadEnd::kOk) return r;
      }
      size_t take = std::min(n, buf_.size() - pos_);
      // Any refusal by the sink is reported as kTooLong; ReadBody asks the decoder for the real
      // reason.
      if (!sink(std::string_view(buf_).substr(pos_, take))) return ReadEnd::kTooLong;
      pos_ += take;
      n -= take;
    }
    return ReadEnd::kOk;
  }

  bool WriteAll(std::string_view head, std::string_view body) {
    // One deadline covers the whole answer, so a client reading slowly cannot renew it.
    const Deadline deadline = Clock::now() + s_.options.write_timeout;
    return SendAll(fd_, head, body, MSG_DONTWAIT, [&] { return Wait(POLLOUT, deadline); });
  }

  bool Answer(const HttpRequest& req, HttpResponse& res, bool keep_alive) {
    std::string head;
    head.reserve(128 + res.content_type.size());
    const fmt::format_int status(res.status), length(res.body.size());
    head += "HTTP/1.1 ";
    head.append(status.data(), status.size());
    head += ' ';
    head += HttpReason(res.status);
    if (!res.content_type.empty()) {
      head += "\r\nContent-Type: ";
      head += res.content_type;
    }
    head += "\r\nContent-Length: ";
    head.append(length.data(), length.size());
    head += keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    // HEAD keeps the Content-Length of the body it would get, but the body is not sent.
    const bool head_only = req.method == "HEAD";
    return WriteAll(head, head_only ? std::string_view() : std::string_view(res.body));
  }

  // Answers a request the server refuses and ends the connection.
  void Refuse(HttpRequest& req, int status, Clock::time_point start) {
    // The rest of a refused request may be unread, so its bytes could be mistaken for a new one;
    // hence the connection never goes on.
    HttpResponse res;
    res.status = status;
    s_.refusal(req, res);
    Answer(req, res, false);
    s_.done(req, res, Clock::now() - start);
    // Leaves at least 500 ms even if the request's time is used up, as after a 408.
    Drain(std::max(start + s_.options.request_deadline,
                   Clock::now() + std::chrono::milliseconds(500)));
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
  int Read(HttpRequest& req, Deadline deadline);
  int ReadBody(HttpRequest& req, Deadline deadline);

  int fd_;
  HttpServer::Shared& s_;
  std::string remote_;
  std::string buf_;
  size_t pos_ = 0;
};

// too_long is the caller's choice, since the same overrun is 414 for a request line and 431 for
// headers.
int StatusOf(ReadEnd r, int too_long) {
  switch (r) {
    case ReadEnd::kOk:
      return 0;
    case ReadEnd::kTimeout:
      return 408;
    case ReadEnd::kTooLong:
      return too_long;
    case ReadEnd::kClosed:
      break;
  }
  return -1;
}

// Every line and body piece shares the one deadline, so sending slowly does not extend it.
int Connection::Read(HttpRequest& req, Deadline deadline) {
  const HttpServerOptions& o = s_.options;
  std::string line;
  // Empty lines before a request are tolerated.
  do {
    if (int st = StatusOf(Line(&line, o.max_request_line, deadline), 414)) return st;
  } while (line.empty());
  size_t sp1 = line.find(' ');
  // Exactly two spaces are required. "GET /a HTTP/1.1" has them at 3 and 6, so the target is the 2
  // characters from 4. A missing first space carries npos into sp2, and the test below catches it.
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return 400;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), IsTokenChar) ||
      req.target.empty()) {
    return 400;
  }
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
    return req.version.rfind("HTTP/", 0) == 0 ? 505 : 400;
  }
  ParseTarget(req);

  size_t header_bytes = 0;
  for (;;) {
    if (int st = StatusOf(Line(&line, o.max_header_bytes, deadline), 431)) return st;
    if (line.empty()) break;
    header_bytes += line.size() + 2;
    // Checked before adding, so with the default limit the 100th header is kept and the 101st is
    // refused.
    if (header_bytes > o.max_header_bytes || req.headers.size() >= o.max_headers) return 431;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return 400;
    std::string_view name = std::string_view(line).substr(0, colon);
    // Blanks are not token characters, so "Name : x" is refused.
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return 400;
    req.headers.emplace_back(
        std::string(name), std::string(http::TrimBlanks(std::string_view(line).substr(colon + 1))));
  }
  return ReadBody(req, deadline);
}

int Connection::ReadBody(HttpRequest& req, Deadline deadline) {
  const size_t cap = s_.options.max_body_bytes;
  std::string_view te;
  bool has_te = false;
  std::string_view length;
  bool has_length = false;
  for (const auto& [k, v] : req.headers) {
    if (http::EqualsIgnoreCase(k, "Transfer-Encoding")) {
      if (has_te) return 501;
      te = v;
      has_te = true;
    } else if (http::EqualsIgnoreCase(k, "Content-Length")) {
      // Repeated lengths must agree.
      if (has_length && length != v) return 400;
      length = v;
      has_length = true;
    }
  }
  // A body framed two ways is how requests are smuggled past proxies.
  if (has_te && has_length) return 400;

  BodyDecoder decoder(cap);
  const std::string encoding = http::AsciiLower(req.header("Content-Encoding"));
  if (!decoder.Start(encoding)) return 415;

  size_t declared = 0;
  if (has_length) {
    // At most 18 digits stays below 2^64, so stoull cannot overflow or throw.
    if (length.empty() || length.size() > 18 ||
        !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return 400;
    }
    declared = std::stoull(std::string(length));
    if (declared > cap) return 413;
  } else if (has_te && http::AsciiLower(te) != "chunked") {
    return 501;
  }

  const bool has_body = has_te || declared > 0;
  // Comes after the checks above, so a waiting client whose headers are refused gets that status
  // and not a go-ahead. HTTP/1.0 has no interim answers.
  if (has_body && req.version == "HTTP/1.1" &&
      http::EqualsIgnoreCase(req.header("Expect"), "100-continue")) {
    if (!WriteAll("HTTP/1.1 100 Continue\r\n\r\n", {})) return -1;
  }

  auto sink = [&](std::string_view piece) { return decoder.Add(piece); };
  // A piece the decoder refused: past the cap once decoded, or not valid.
  auto body_end = [&](ReadEnd r) {
    return r == ReadEnd::kTooLong ? (decoder.too_large() ? 413 : 400) : StatusOf(r, 0);
  };
  if (has_length) {
    if (int st = body_end(Bytes(declared, deadline, sink))) return st;
  } else if (has_te) {
    std::string line;
    size_t raw = 0;
    for (;;) {
      if (int st = StatusOf(Line(&line, 1024, deadline), 400)) return st;
      const std::optional<size_t> chunk = http::ParseChunkSize(line);
      if (!chunk) return 400;
      const size_t size = *chunk;
      if (size == 0) break;
      raw += size;
      // Limits the bytes as sent, summed over chunks; the decoder limits the decoded ones.
      if (raw > cap) return 413;
      if (int st = body_end(Bytes(size, deadline, sink))) return st;
      // Only the line end may follow the chunk's data: after "5\r\nhello" comes "\r\n", and other
      // text there gives 400.
      if (int st = StatusOf(Line(&line, 0, deadline), 400)) return st;
    }
    // Trailers, bounded like headers.
    size_t trailer_bytes = 0;
    for (;;) {
      if (int st = StatusOf(Line(&line, s_.options.max_header_bytes, deadline), 431)) return st;
      if (line.empty()) break;
      // Trailers are read to find the end of the request but are not added to req.headers.
      trailer_bytes += line.size() + 2;
      if (trailer_bytes > s_.options.max_header_bytes) return 431;
    }
  }
  if (!decoder.Finish()) return decoder.too_large() ? 413 : 400;
  req.body = decoder.Take();
  return 0;
}

void Connection::Run() {
  const HttpServerOptions& o = s_.options;
  for (;;) {
    // False here means Stop ran since the connection was accepted or last answered.
    if (!s_.SetIdle(fd_, true)) return;
    // Waits for the next request's first byte.
    if (pos_ == buf_.size()) {
      // Skipped when bytes of a further request were read along with the last one.
      if (Fill(Clock::now() + o.idle_timeout) != ReadEnd::kOk) return;
    }
    if (!s_.SetIdle(fd_, false)) {
      // Stopping: the request that just began is not taken.
      return;
    }
    // Taken after the first byte, so idle time does not count against the request deadline.
    const Clock::time_point start = Clock::now();
    HttpRequest req;
    req.remote_addr = remote_;
    const int refused = Read(req, start + o.request_deadline);
    if (refused < 0) return;
    if (refused > 0) {
      Refuse(req, refused, start);
      return;
    }
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 the other way round.
    bool keep_alive = req.version == "HTTP/1.1"
                          ? !http::EqualsIgnoreCase(req.header("Connection"), "close")
                          : http::EqualsIgnoreCase(req.header("Connection"), "keep-alive");
    HttpResponse res;
    s_.handler(req, res);
    {
      // Read after the handler, so a Stop during its work still turns this answer into
      // "Connection: close".
      std::lock_guard<std::mutex> lock(s_.mu);
      if (s_.stopping) keep_alive = false;
    }
    const bool written = Answer(req, res, keep_alive);
    s_.done(req, res, Clock::now() - start);
    if (!written || !keep_alive) return;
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
        // Keeps ~Shared from closing the number again after it may have been reused.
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
        // poll would report the waiting connection again at once, so without the pause this loop
        // would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      full = s->idle.size() >= s->options.max_connections;
      // Registered before the thread starts, so the limit, Stop and WaitIdle count it from now on.
      if (!full) s->idle[fd] = true;
    }
    if (full) {
      // Answered on the accepting thread with one non-blocking send, so a slow client cannot hold
      // up Serve. done is not called for it.
      HttpRequest req;
      req.remote_addr = PeerAddress(addr);
      HttpResponse res;
      res.status = 503;
      s->refusal(req, res);
      const std::string answer = fmt::format(
          "HTTP/1.1 503 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n{}",
          HttpReason(503), res.content_type, res.body.size(), res.body);
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    // The copy of s keeps Shared alive for as long as the detached thread runs.
    std::thread([s, fd, remote = PeerAddress(addr)] {
      Connection(fd, s.get(), remote).Run();
      {
        // Erase and close share the lock: the system may reuse the number right after close, and
        // Stop must not shut down, nor this erase remove, a newer connection.
        std::lock_guard<std::mutex> lock(s->mu);
        s->idle.erase(fd);
        ::close(fd);
      }
      s->cv.notify_all();
    }).detach();
  }
}

void HttpServer::Stop() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  // A second call, such as from the destructor, does nothing.
  if (shared_->stopping) return;
  shared_->stopping = true;
  if (shared_->wake[1] >= 0) (void)!::write(shared_->wake[1], "x", 1);
  // Idle connections end now; busy ones after their answer.
  for (const auto& [fd, is_idle] : shared_->idle) {
    // shutdown makes the thread's poll and recv return, and that thread then closes the socket
    // itself.
    if (is_idle) ::shutdown(fd, SHUT_RDWR);
  }
}

bool HttpServer::WaitIdle(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  // False means connections were still open at the deadline. Without an earlier Stop, Serve can
  // add new ones afterwards.
  return shared_->cv.wait_for(lock, deadline, [&] { return shared_->idle.empty(); });
}

}  // namespace vesk::worker
