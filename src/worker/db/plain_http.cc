/*
 * Sends one HTTP/1.1 request over a plain or TLS socket and reads the whole answer, keeping
 * connections for reuse. Send takes an idle Conn or has Connect open one, with Handshake on top
 * for TLS, writes the request and lets an AnswerReader parse the answer out of the Conn's buffer.
 * A connection returns to the idle list only after a complete answer with nothing left over. The
 * mutex guards that list alone, so a Conn belongs to one request at a time and is used without a
 * lock. Socket failures travel as errno from Conn to the code that words the error.
 */
#include "worker/db/plain_http.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vesk/http/message.h"
#include "worker/util/send_all.h"

namespace vesk::worker {
namespace {

// Idle connections kept for reuse.
constexpr size_t kMaxIdle = 64;
// The starting size of a connection's receive buffer; Fill doubles it when unread bytes take up
// all of it.
constexpr size_t kBufferSize = 16 << 10;
// The status line and header block of an answer.
constexpr size_t kMaxHead = 64 << 10;

// The text of OpenSSL's last failure on this thread, queue cleared.
std::string TlsError() {
  // Takes the oldest entry of the queue, which is usually nearest to the cause, and drops the rest
  // so that they cannot be mistaken for a later call's failure.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// One open connection with its receive buffer. It owns the socket and the TLS session, and the
// destructor releases both, so dropping the unique_ptr is enough on every error path.
struct PlainHttpClient::Conn {
  int fd = -1;
  SSL* ssl = nullptr;  // over TLS
  // Received bytes not yet taken are buf[begin, end).
  std::string buf;
  size_t begin = 0;
  size_t end = 0;
  // The send and receive time-out the socket holds (-1: none set yet).
  int64_t timeout_ms = -1;

  explicit Conn(int f) : fd(f), buf(kBufferSize, '\0') {}
  ~Conn() {
    // The session goes first, as it still refers to the descriptor; SSL_set_fd does not hand over
    // ownership, so the socket is closed separately.
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  std::string_view Buffered() const { return std::string_view(buf).substr(begin, end - begin); }

  // The limit holds for each single send or receive, not for the whole exchange: an answer that
  // keeps moving may take longer in total. 1500 ms becomes 1 s and 500000 us. Zero would mean no
  // limit to the kernel.
  void SetTimeout(std::chrono::milliseconds t) {
    if (t.count() == timeout_ms) return;
    timeval tv{static_cast<time_t>(t.count() / 1000),
               static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    timeout_ms = t.count();
  }

  // Receives more bytes; 0 at the peer's end of stream, -1 with errno set.
  ssize_t Fill() {
    // Makes room before reading, since a receive into zero bytes would return 0 and look like the
    // end of the stream. An empty buffer starts over at the front, a full one with taken bytes is
    // shifted down, and only one full of unread bytes grows, from 16 KiB to 32 KiB the first time.
    // Views from Buffered() are invalid after this call.
    if (begin == end) begin = end = 0;
    if (end == buf.size()) {
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      } else {
        buf.resize(buf.size() * 2);
      }
    }
    if (ssl != nullptr) return TlsFill();
    for (;;) {
      ssize_t n = ::recv(fd, buf.data() + end, buf.size() - end, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) end += static_cast<size_t>(n);
      return n;
    }
  }

  // Sends `head` and then `body` in full; false with errno set on failure.
  bool Send(std::string_view head, std::string_view body) {
    // Blocking: a send that would block has waited its time-out already.
    if (ssl == nullptr) return SendAll(fd, head, body, 0, [] { return false; });
    for (std::string_view part : {head, body}) {
      while (!part.empty()) {
        // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier
        // call would make it misjudge this one.
        ERR_clear_error();
        size_t n = 0;
        const int r = SSL_write_ex(ssl, part.data(), part.size(), &n);
        if (r <= 0) {
          TlsErrno(r);
          return false;
        }
        part.remove_prefix(n);
      }
    }
    return true;
  }

 private:
  // As Fill over TLS: the peer's close_notify (or its connection's end) is
  // the end of the stream.
  ssize_t TlsFill() {
    ERR_clear_error();
    size_t n = 0;
    const int r = SSL_read_ex(ssl, buf.data() + end, buf.size() - end, &n);
    if (r > 0) {
      end += n;
      return static_cast<ssize_t>(n);
    }
    const int e = SSL_get_error(ssl, r);
    // OpenSSL 3 reports a peer that closes without close_notify as a protocol error with this
    // reason. It is turned into 0, as recv would return for a plain socket.
    if (e == SSL_ERROR_ZERO_RETURN ||
        (e == SSL_ERROR_SSL &&
         ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ERR_clear_error();
      return 0;
    }
    TlsErrno(r);
    return -1;
  }

  // Sets errno for a failed TLS read or write: EAGAIN when the socket's
  // time-out passed.
  void TlsErrno(int r) {
    // Saved first, because the OpenSSL calls below may change errno.
    const int saved = errno;
    const int e = SSL_get_error(ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
    } else if (e == SSL_ERROR_SYSCALL && saved != 0) {
      errno = saved;
    } else {
      // Callers read nothing but errno, so a failure without a system error still needs a value
      // that is neither zero nor EAGAIN, which would be taken for a time-out.
      errno = EPROTO;
    }
  }
};

namespace {

// Reading one answer from a connection.
class AnswerReader {
 public:
  // Serves a single answer: the flags start afresh with each reader, while bytes received but not
  // yet taken stay in the Conn. The text behind describe must outlive the reader, which keeps only
  // a view.
  AnswerReader(PlainHttpClient::Conn* c, std::string_view describe, std::chrono::milliseconds stall,
               size_t max_body)
      : c_(*c), describe_(describe), stall_(stall), max_body_(max_body) {}

  // Whether any byte of the answer came (a kept connection the server
  // closed before answering is retried on a new one).
  bool got_bytes() const { return got_bytes_; }
  bool timed_out() const { return timed_out_; }
  // Whether the connection can carry the next request.
  bool reusable() const { return reusable_; }

  // Decides how the body is framed, in the order HTTP sets: no body at all, chunks, a length, or
  // the end of the connection. Chunks go before a length because Transfer-Encoding overrides
  // Content-Length.
  Status Read(bool head_request, PlainHttpClient::Answer* out) {
    size_t length = 0;
    bool has_length = false, chunked = false;
    // Interim answers (100 Continue) come before the final one.
    do {
      VESK_RETURN_IF_ERROR(Head(out, &length, &has_length, &chunked));
    } while (out->status >= 100 && out->status < 200);
    // These answers have no body even if a Content-Length is given; waiting for one would stall
    // until the time-out.
    if (head_request || out->status == 204 || out->status == 304) return Status::OK();
    if (chunked) return Chunked(&out->body);
    if (has_length) {
      // Checked before Take, which reserves the full length at once.
      if (length > max_body_) return TooLarge();
      return Take(length, &out->body);
    }
    // Framed by the end of the connection.
    reusable_ = false;
    for (;;) {
      // The first bytes of the body may have arrived together with the header, so the buffer is
      // emptied before the first Fill.
      out->body.append(c_.Buffered());
      c_.begin = c_.end;
      if (out->body.size() > max_body_) return TooLarge();
      ssize_t n = c_.Fill();
      if (n == 0) return Status::OK();
      if (n < 0) return Failure();
    }
  }

 private:
  // Has to be called right after the failed Fill, while errno is still that of the read.
  Status Failure() {
    reusable_ = false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      timed_out_ = true;
      return Status(StatusCode::kUnavailable, fmt::format("{}: no data moved for {} ms, giving up",
                                                          describe_, stall_.count()));
    }
    return Status(StatusCode::kUnavailable, fmt::format("{}: {}", describe_, std::strerror(errno)));
  }
  Status Closed() {
    reusable_ = false;
    return Status(StatusCode::kUnavailable, fmt::format("{}: the connection closed {}", describe_,
                                                        got_bytes_ ? "in the middle of the answer"
                                                                   : "before an answer came"));
  }
  Status Malformed(std::string_view what) {
    reusable_ = false;
    return Status(StatusCode::kUnavailable, fmt::format("{}: {}", describe_, what));
  }
  // Goes through Malformed so that the connection, with the rest of the body still on its way, is
  // not reused.
  Status TooLarge() { return Malformed("the answer is too large"); }

  // Receives more; a failure when nothing more can come.
  Status More() {
    ssize_t n = c_.Fill();
    if (n > 0) {
      got_bytes_ = true;
      return Status::OK();
    }
    return n == 0 ? Closed() : Failure();
  }

  // One line ending in "\r\n" (or "\n"), without its end.
  Status Line(std::string* line, size_t max) {
    size_t scanned = 0;
    for (;;) {
      std::string_view have = c_.Buffered();
      // Resumes where the last search ended, so a long line is not searched again from its start.
      // The offset counts from the first unread byte and stays right even when Fill shifts the
      // buffer.
      size_t nl = have.find('\n', scanned);
      if (nl != std::string_view::npos) {
        // For "abc\r\n" nl is 4 and e is 3; for "abc\n" both are 3. Either way the line is "abc"
        // and begin moves past the '\n'.
        size_t e = nl > 0 && have[nl - 1] == '\r' ? nl - 1 : nl;
        line->assign(have.substr(0, e));
        c_.begin += nl + 1;
        return Status::OK();
      }
      if (have.size() > max) return Malformed("an answer line is too long");
      scanned = have.size();
      VESK_RETURN_IF_ERROR(More());
    }
  }

  // Parses the status line and the header fields up to the empty line. Only three fields matter
  // here: Content-Length, Transfer-Encoding and Connection; the others are skipped but count
  // towards the size limit.
  Status Head(PlainHttpClient::Answer* out, size_t* length, bool* has_length, bool* chunked) {
    std::string line;
    VESK_RETURN_IF_ERROR(Line(&line, kMaxHead));
    // "HTTP/1.1 204 No Content"
    std::string_view sl = line;
    // "HTTP/1.1 204" is the shortest form accepted: 12 characters, with the blank at index 8 and
    // the status at 9 to 11.
    if (sl.size() < 12 || sl.substr(0, 5) != "HTTP/" || sl[8] != ' ') {
      return Malformed("not an HTTP answer");
    }
    const bool http10 = sl.substr(5, 3) == "1.0";
    int status = 0;
    auto [p, ec] = std::from_chars(sl.data() + 9, sl.data() + 12, status);
    if (ec != std::errc() || p != sl.data() + 12) return Malformed("not an HTTP answer");
    out->status = status;
    // HTTP/1.0 closes after an answer unless it says keep-alive; HTTP/1.1 stays open unless it
    // says close.
    bool close = http10;
    size_t head_bytes = line.size();
    for (;;) {
      VESK_RETURN_IF_ERROR(Line(&line, kMaxHead));
      if (line.empty()) break;
      head_bytes += line.size();
      if (head_bytes > kMaxHead) return Malformed("the answer's header is too large");
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string_view name = std::string_view(line).substr(0, colon);
      std::string_view value = http::TrimBlanks(std::string_view(line).substr(colon + 1));
      if (http::EqualsIgnoreCase(name, "Content-Length")) {
        auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), *length);
        // The whole value has to be a number that fits size_t: "12abc" stops early at q, and a
        // number too large sets e.
        if (e != std::errc() || q != value.data() + value.size()) {
          return Malformed("invalid Content-Length");
        }
        *has_length = true;
      } else if (http::EqualsIgnoreCase(name, "Transfer-Encoding")) {
        *chunked = http::EqualsIgnoreCase(value, "chunked");
        if (!*chunked) return Malformed("unsupported Transfer-Encoding");
      } else if (http::EqualsIgnoreCase(name, "Connection")) {
        if (http::EqualsIgnoreCase(value, "close")) close = true;
        if (http::EqualsIgnoreCase(value, "keep-alive")) close = false;
      }
    }
    // Only ever cleared, never set back to true, so a "close" in an interim answer also counts for
    // the final one.
    if (close) reusable_ = false;
    return Status::OK();
  }

  // Exactly n bytes, appended to *body.
  Status Take(size_t n, std::string* body) {
    // The caller has checked n against the limit, so a length announced by the server cannot make
    // this reserve more than that.
    body->reserve(body->size() + n);
    while (n > 0) {
      // Uses up buffered bytes before receiving, and takes at most n, so that what follows the
      // body stays in the buffer.
      if (c_.begin == c_.end) VESK_RETURN_IF_ERROR(More());
      const size_t k = std::min(n, c_.end - c_.begin);
      body->append(c_.buf, c_.begin, k);
      c_.begin += k;
      n -= k;
    }
    return Status::OK();
  }

  Status Chunked(std::string* body) {
    std::string line;
    for (;;) {
      VESK_RETURN_IF_ERROR(Line(&line, 1024));
      const std::optional<size_t> chunk = http::ParseChunkSize(line);
      if (!chunk) return Malformed("invalid chunk size");
      const size_t size = *chunk;
      if (size == 0) break;
      // Testing size alone first keeps the sum from wrapping around when a huge chunk size is
      // announced.
      if (size > max_body_ || body->size() + size > max_body_) return TooLarge();
      VESK_RETURN_IF_ERROR(Take(size, body));
      VESK_RETURN_IF_ERROR(Line(&line, 0));
    }
    // Trailers.
    do {
      VESK_RETURN_IF_ERROR(Line(&line, kMaxHead));
    } while (!line.empty());
    return Status::OK();
  }

  PlainHttpClient::Conn& c_;
  std::string_view describe_;
  std::chrono::milliseconds stall_;
  size_t max_body_;
  bool got_bytes_ = false;
  bool timed_out_ = false;
  bool reusable_ = true;
};

}  // namespace

// Splits the authority into host and port and, for TLS, prepares one context that all connections
// share. It cannot return a status, so a TLS setup failure is kept in tls_failure_ for Send to
// report.
PlainHttpClient::PlainHttpClient(std::string authority, std::chrono::milliseconds connect_timeout,
                                 std::optional<Tls> tls)
    : authority_(std::move(authority)), connect_timeout_(connect_timeout), use_tls_(tls) {
  // A last colon counts as the port's only if no ']' follows it: "[::1]:8086" gives host "::1" and
  // port "8086", while "[::1]" has its last colon inside the brackets and gets the default port.
  const size_t colon = authority_.rfind(':');
  const bool has_port =
      colon != std::string::npos && authority_.find(']', colon) == std::string::npos;
  host_ = has_port ? authority_.substr(0, colon) : authority_;
  port_ = has_port ? authority_.substr(colon + 1) : "80";
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
  if (!use_tls_) return;
  if (!has_port) port_ = "443";
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    tls_failure_ = TlsError();
    return;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int loaded = tls->ca_file.empty()
                         ? SSL_CTX_set_default_verify_paths(ctx.get())
                         : SSL_CTX_load_verify_locations(ctx.get(), tls->ca_file.c_str(), nullptr);
  if (loaded != 1) {
    tls_failure_ = fmt::format("cannot load the CA bundle {}: {}",
                               tls->ca_file.empty() ? "of the system" : tls->ca_file, TlsError());
    return;
  }
  // Set only once the CA certificates are loaded; with use_tls_ true, a null tls_ makes Send
  // refuse every request.
  tls_ = std::move(ctx);
}

Status PlainHttpClient::Handshake(Conn& c, const std::string& describe) {
  auto failed = [&](std::string_view why) {
    return Status(StatusCode::kUnavailable,
                  fmt::format("{}: TLS handshake with {} failed: {}", describe, authority_, why));
  };
  // The session belongs to the Conn from here on, so the early returns below need no cleanup.
  c.ssl = SSL_new(tls_.get());
  if (c.ssl == nullptr) return failed(TlsError());
  // An address is checked against the certificate's IP entries, a name
  // against its DNS entries and sent as the server name (RFC 6066).
  in6_addr addr;
  // Only the return values count; addr is scratch space, and an in6_addr is large enough for an
  // IPv4 address too.
  const bool is_ip = ::inet_pton(AF_INET, host_.c_str(), &addr) == 1 ||
                     ::inet_pton(AF_INET6, host_.c_str(), &addr) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
  const int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, host_.c_str(), 0);
  if (named != 1 || (!is_ip && SSL_set_tlsext_host_name(c.ssl, host_.c_str()) != 1) ||
      SSL_set_fd(c.ssl, c.fd) != 1) {
    return failed(TlsError());
  }
  // The handshake runs under the connect limit; Send sets the request's own limit afterwards.
  c.SetTimeout(connect_timeout_);
  ERR_clear_error();
  const int r = SSL_connect(c.ssl);
  if (r == 1) return Status::OK();
  const long verified = SSL_get_verify_result(c.ssl);
  // Checked before the general error because it tells why a certificate was refused, where
  // OpenSSL's queue has only a broad failure.
  if (verified != X509_V_OK) {
    ERR_clear_error();
    return failed(fmt::format("certificate verify failed: {}",
                              X509_verify_cert_error_string(verified)));
  }
  const int e = SSL_get_error(c.ssl, r);
  // On a blocking socket these codes mean that the socket's time-out passed.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return failed(fmt::format("no answer within {} ms", connect_timeout_.count()));
  }
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return failed(errno != 0 ? std::strerror(errno) : "the connection closed");
  }
  return failed(TlsError());
}

// Defined here because destroying idle_ needs the complete Conn, which is a type of this source
// file.
PlainHttpClient::~PlainHttpClient() = default;

// Tries the resolved addresses in turn and keeps the first that connects. If none does, the error
// names the last failure.
Result<std::unique_ptr<PlainHttpClient::Conn>> PlainHttpClient::Connect(
    const std::string& describe) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found);
  if (rc != 0) {
    return Status(StatusCode::kUnavailable,
                  fmt::format("{}: cannot resolve {}: {}", describe, host_, ::gai_strerror(rc)));
  }
  std::string failure = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    // Non-blocking only while connecting, so that poll can limit the wait. The flag is cleared
    // afterwards, as Conn counts on blocking calls with time-outs.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
          n = ::poll(&p, 1, static_cast<int>(connect_timeout_.count()));
        } while (n < 0 && errno == EINTR);
        // Writability alone does not mean success: SO_ERROR holds the outcome and replaces
        // EINPROGRESS in err, with 0 if the connection stands.
        socklen_t len = sizeof err;
        if (n == 0) {
          err = ETIMEDOUT;
        } else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    if (err != 0) {
      failure = std::strerror(err);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    return Status(StatusCode::kUnavailable,
                  fmt::format("{}: cannot connect to {}: {}", describe, authority_, failure));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // From here the Conn owns the descriptor, so a failed handshake closes it.
  auto conn = std::make_unique<Conn>(fd);
  if (use_tls_) VESK_RETURN_IF_ERROR(Handshake(*conn, describe));
  return conn;
}

Result<PlainHttpClient::Answer> PlainHttpClient::Send(
    std::string_view method, std::string_view target, std::string_view fields,
    std::string_view body, std::chrono::milliseconds stall, size_t max_body) {
  // Cut at the '?' so that query values do not get into error texts.
  const std::string describe = fmt::format("{} {}://{}{}", method, use_tls_ ? "https" : "http",
                                           authority_, target.substr(0, target.find('?')));
  if (use_tls_ && !tls_) {
    return Status(StatusCode::kUnavailable, fmt::format("{}: {}", describe, tls_failure_));
  }
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}", method, target, authority_, fields);
  // A POST or PUT without a body still announces "Content-Length: 0", so the server knows that
  // nothing follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", body.size());
  }
  head += "\r\n";

  // Two rounds at most: the second skips the idle list, so its connection is new, reused is false
  // and the result is final.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn;
    {
      // Held only to take a connection off the list, so a slow connect or answer does not hold up
      // other threads.
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty() && attempt == 0) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    const bool reused = conn != nullptr;
    if (!reused) {
      VESK_ASSIGN_OR_RETURN(conn, Connect(describe));
    }
    conn->SetTimeout(stall);
    conn->begin = conn->end = 0;
    Answer answer;
    AnswerReader reader(conn.get(), describe, stall, max_body);
    Status st;
    if (!conn->Send(head, body)) {
      st = Status(
          StatusCode::kUnavailable,
          errno == EAGAIN || errno == EWOULDBLOCK
              ? fmt::format("{}: no data moved for {} ms, giving up", describe, stall.count())
              : fmt::format("{}: {}", describe, std::strerror(errno)));
    } else {
      st = reader.Read(method == "HEAD", &answer);
    }
    if (st.ok()) {
      // Leftover bytes would be read as the start of the next answer, so such a connection is
      // dropped. So is one that finds the list full.
      if (reader.reusable() && conn->begin == conn->end) {
        std::lock_guard<std::mutex> lock(mu_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
      }
      return answer;
    }
    // A kept connection the server had closed: once more on a new one.
    if (reused && !reader.got_bytes() && !reader.timed_out()) continue;
    return st;
  }
}

}  // namespace vesk::worker
