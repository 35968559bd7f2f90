// The worker's HTTP server against clients that send too much, too slowly or
// in forms meant to get around its limits.
#include "worker/service/http_server.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "testing/loopback.h"
#include "testing/sanitizer.h"

namespace vesk::worker {
namespace {

using namespace std::chrono_literals;

// A client socket that writes raw bytes and reads whatever comes back.
class Raw {
 public:
  explicit Raw(int port) : fd_(vesk::testing::ConnectLoopback(port)) {}
  // From another loopback address (127.0.0.0/8 is all this host's).
  Raw(int port, const char* from) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding before connecting fixes the source address. The port in `a` stays zero, so the
    // kernel picks a free one.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      // Marks the socket as gone, so that `connected()` reports the failure and the destructor
      // does not close the same number twice.
      fd_ = -1;
    }
  }
  // The object owns `fd_`. Tests that hold many of them keep each behind a `unique_ptr`, so a
  // growing vector moves pointers and leaves the descriptors alone.
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // False once the server no longer takes bytes.
  bool Send(std::string_view s) {
    // `send` may take just part of the bytes, so the loop drops what was accepted and offers the
    // rest.
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE would
      // end the whole test process, and many tests here write to a server that has already refused
      // them.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it closes (or `limit` passes).
  std::string ReadToClose(std::chrono::milliseconds limit = 5000ms) {
    std::string out;
    // The end is fixed once, so a peer that keeps sending small pieces cannot stretch the wait
    // past `limit`.
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // Also keeps a negative timeout away from `poll`, which would take it as waiting forever.
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset. Either way the
      // bytes read so far are returned, so the caller cannot tell a close from a timeout by the
      // result alone.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Whether the server closes the connection, sending nothing, within
  // `limit`.
  bool ClosedSilently(std::chrono::milliseconds limit) {
    // `poll` reports a closed connection as readable, so the `recv` below decides: one byte read
    // means the server did send something, zero or an error means it closed. A timeout counts as
    // not closed.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

  // The status of the first answer, 0 for none.
  int Status(std::chrono::milliseconds limit = 5000ms) {
    // Waits for the close and not just for the first answer, so on a kept-alive connection this
    // lasts until the server hangs up or `limit` passes. Requests that should succeed quickly
    // therefore ask for `Connection: close`.
    const std::string a = ReadToClose(limit);
    if (a.rfind("HTTP/1.1 ", 0) != 0) return 0;
    // Nine is the length of "HTTP/1.1 ", and `atoi` stops at the blank after the digits: "HTTP/1.1
    // 413 ..." gives 413.
    return std::atoi(a.c_str() + 9);
  }

 private:
  int fd_ = -1;
};

// The peak resident size of this process, which holds both the server and the test's clients. The
// kernel gives VmHWM in kB, hence the factor 1024; `stoull` skips the blanks before the number and
// stops at the unit. Returns 0 where the line is missing.
size_t PeakRssBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Compresses `zeros` zero bytes in pieces of at most 1 MiB, so that making a body of 1 GiB never
// needs that much memory in the test, which would spoil the peak measured afterwards.
std::string Gzip(size_t zeros) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of its
  // own format.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string in(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  size_t left = zeros;
  do {
    const size_t n = std::min(left, in.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    // The last piece must carry Z_FINISH, or the stream would lack its end and trailer. With
    // `zeros` at 0 the loop still runs once and yields a valid empty gzip stream.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer means `deflate` may hold more, so it is called again until
    // it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (left > 0);
  deflateEnd(&z);
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Starts a server whose handler echoes what it understood, so a test can check the parsing from
  // the answer alone. A failed bind returns before the thread exists, which is why `TearDown` asks
  // whether it is joinable.
  void Start(HttpServerOptions o = {}) {
    server_ = std::make_unique<HttpServer>(
        o,
        [this](const HttpRequest& req, HttpResponse& res) {
          // Counts requests that got as far as the handler; one refused earlier leaves it
          // unchanged. It is atomic because the handler runs off the test's thread.
          ++handled_;
          if (req.path == "/slow") std::this_thread::sleep_for(300ms);
          res.set_content(fmt::format("{} {} {} {}", req.method, req.body.size(),
                                      req.get_param_value("q"), req.path),
                          "text/plain");
        },
        [](const HttpRequest&, HttpResponse& res) {
          // Error bodies are JSON while the handler's are text/plain.
          // `AmbiguousBytesAreRefusedOrReadOneWay` tells them apart by that type.
          res.set_content(fmt::format(R"({{"code":{}}})", res.status), "application/json");
        },
        [](const HttpRequest&, const HttpResponse&, std::chrono::nanoseconds) {});
    // Port 0 lets the kernel choose a free port, which `port()` then reports.
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0).ok());
    serve_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    // `Stop` comes first because `Serve` would otherwise keep the join waiting. The handler
    // captures the fixture, so open connections get up to 5 s to finish before the members go. A
    // test may have called `Stop` already, so a second call has to be harmless.
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
    if (server_) server_->WaitIdle(5s);
  }
  int port() const { return server_->port(); }

  std::unique_ptr<HttpServer> server_;
  std::thread serve_;
  std::atomic<int> handled_{0};
};

TEST_F(HttpServerTest, RequestsThatBreakALimitAreRefused) {
  HttpServerOptions o;
  // The small cap lets short requests cross it. A Content-Length of 1001 is refused with no body
  // sent; in the chunked case 3e8 is 1000 bytes, which just fits, and the next chunk of one byte
  // goes over. The chunk announced as fffffff never arrives, so its size line alone has to bring
  // the 413.
  o.max_body_bytes = 1000;
  Start(o);
  const std::string big_line = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string many_headers = "GET / HTTP/1.1\r\nHost: x\r\n";
  // With Host this makes 102 header lines, each of them short, so it is their number that is
  // refused and not their length.
  for (int i = 0; i < 101; ++i) many_headers += fmt::format("X-{}: 1\r\n", i);
  many_headers += "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"plain body",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 200},
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       200},
      {"length over the cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413},
      {"chunks over the cap",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("3e8\r\n{}\r\n", std::string(1000, 'x')) + "1\r\nx\r\n0\r\n\r\n",
       413},
      {"one chunk over the cap",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffff\r\n", 413},
      {"request line too long", big_line, 414},
      {"header too long", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       431},
      {"too many headers", many_headers, 431},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -3\r\n\r\n", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       501},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"unknown content coding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: compress\r\nContent-Length: 1\r\n\r\nx",
       415},
      {"broken gzip",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost: x\r\nHost : x\r\n\r\n", 400},
      {"bad version", "GET / HTTP/2.0\r\n\r\n", 505},
      {"no version", "GET /\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(port());
    ASSERT_TRUE(r.connected());
    // The result is ignored on purpose: the server may refuse and close before it has taken the
    // whole request.
    r.Send(c.request);
    EXPECT_EQ(r.Status(), c.status);
  }
  Raw echo(port());
  // In a query both %20 and + stand for a blank, so q reads "a b c".
  echo.Send("GET /x?q=a%20b+c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(echo.ReadToClose().find("GET 0 a b c"), std::string::npos);
}

TEST_F(HttpServerTest, HugeBodiesAreCutOffWithoutTheirSize) {
  Start();  // the worker's cap: 32 MiB
  // Taken before any body is sent, so the check at the end sees how far the peak rose during this
  // test.
  const size_t before = PeakRssBytes();
  {
    // 40 MiB in chunks of 1 MiB, no length announced.
    Raw r(port());
    r.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk size is in hexadecimal: 100000 is 1 MiB.
    const std::string chunk = fmt::format("100000\r\n{}\r\n", std::string(1 << 20, 'v'));
    // Stops early once the server takes no more; the 413 is then still there to be read.
    for (int i = 0; i < 40 && r.Send(chunk); ++i) {
    }
    EXPECT_EQ(r.Status(), 413);
  }
  {
    // 1 GiB of zeros in about 1 MiB of gzip.
    const std::string bomb = Gzip(size_t{1} << 30);
    Raw r(port());
    // The announced length is the compressed one, far below the cap, so the body can be refused
    // only by counting bytes as they are inflated.
    r.Send(fmt::format(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\n\r\n",
        bomb.size()));
    r.Send(bomb);
    EXPECT_EQ(r.Status(), 413);
  }
  {
    // A body the same size as the cap once inflated passes.
    const std::string fits = Gzip(32 << 20);
    Raw r(port());
    r.Send(
        fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n",
                    fits.size()));
    r.Send(fits);
    // The handler's text has the inflated size, "POST 33554432 ", and not the length that was
    // sent.
    EXPECT_NE(r.ReadToClose().find(fmt::format("POST {} ", 32 << 20)), std::string::npos);
  }
  // Just the body that fits reached the handler; the two refused ones were cut off before it.
  EXPECT_EQ(handled_, 1);
  if (vesk::testing::kMemoryBoundsApply) {
    // Keeping the whole inflated gigabyte would break this bound, while one body at the cap fits
    // in it.
    EXPECT_LT(PeakRssBytes() - before, size_t{100} << 20);
  }
}

TEST_F(HttpServerTest, SlowClientsAreCutOffAndOthersStillServed) {
  HttpServerOptions o;
  o.request_deadline = 1000ms;
  o.idle_timeout = 1000ms;
  Start(o);
  // 200 clients trickling their headers a byte at a time.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<Raw>(port()));
    ASSERT_TRUE(slow.back()->connected());
    // One byte starts a request line that is never finished.
    slow.back()->Send("P");
  }
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  // A byte every 100 ms keeps these connections from being idle for 1000 ms, so it is the request
  // deadline that has to end them. The thread uses `slow` and `done` by reference, so neither may
  // change shape or go away before the join.
  std::thread trickle([&] {
    while (!done) {
      for (auto& r : slow) r->Send("O");
      std::this_thread::sleep_for(100ms);
    }
  });
  // These run while the 200 unfinished requests are still open, and show that those do not block
  // others.
  for (int i = 0; i < 5; ++i) {
    Raw r(port());
    r.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.Status(), 200);
  }
  // Every slow client is answered 408 and closed at its deadline.
  int timed_out = 0;
  // The deadlines run at the same time, so the first wait covers nearly all of them and the total
  // stays well under 200 times one second.
  for (auto& r : slow) timed_out += r->Status(5000ms) == 408;
  done = true;
  trickle.join();
  EXPECT_EQ(timed_out, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // An idle kept-alive connection ends too.
  Raw idle(port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.Status(3000ms), 200);
}

TEST_F(HttpServerTest, ConnectionsPastTheCapAreRefusedAtOnce) {
  HttpServerOptions o;
  o.max_connections = 3;
  Start(o);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Raw>(port()));
    // Without `Connection: close` the connection stays open after its answer and keeps its place.
    held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(100ms);
  // Sends no request at all, so the 503 has to come from the connection itself.
  Raw extra(port());
  EXPECT_EQ(extra.Status(2000ms), 503);
  held.clear();
  // Gives the server time to notice the closed clients and free their places.
  std::this_thread::sleep_for(100ms);
  Raw later(port());
  later.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(later.Status(), 200);
}

TEST_F(HttpServerTest, StopClosesIdleConnectionsAndFinishesBusyOnes) {
  Start();
  Raw idle(port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Raw busy(port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // By now the first request has been answered and its connection is idle, while the handler for
  // /slow is still in its 300 ms sleep.
  std::this_thread::sleep_for(100ms);
  server_->Stop();
  const std::string answered = busy.ReadToClose(3000ms);
  // The request did not ask for the close; the stopping server adds the header to the answer it
  // still finishes.
  EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;
  EXPECT_NE(answered.find("GET 0"), std::string::npos);
  EXPECT_TRUE(server_->WaitIdle(2000ms));
  // The kept-alive connection got its answer and then was closed.
  EXPECT_EQ(idle.Status(1000ms), 200);
  Raw after(port());
  // Three outcomes pass: the connection is refused, the send fails, or no answer comes and
  // `Status` gives 0.
  EXPECT_FALSE(after.connected() && after.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") &&
               after.Status(500ms));
}

// What a front proxy and this server could read differently, over a real
// connection: refused, or read one way, with the connection closed where
// the request says so.
TEST_F(HttpServerTest, AmbiguousBytesAreRefusedOrReadOneWay) {
  Start();
  const struct {
    const char* name;
    std::string request;
    std::string answers;  // the status lines and bodies, in order
    bool closed;          // the server closed the connection after them
  } cases[] = {
      {"bare LF hides a header",
       "POST /x HTTP/1.1\r\nHost: x\r\nX: a\n Content-Length: 2\r\n\r\nxx", "400", true},
      {"NUL in a value", std::string("GET /x HTTP/1.1\r\nHost: x\r\nX: \0\r\n\r\n", 34), "400",
       true},
      {"encoded slash", "POST /vesk-worker%2Fpurge HTTP/1.1\r\nHost: x\r\n\r\n", "400", true},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400", true},
      {"escapes are not decoded", "GET /%68ealth HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "200 GET 0  /%68ealth", true},
      {"keep-alive, close",
       "GET /a HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n"
       "GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
       "200 GET 0  /a", true},
      {"1.0 with Transfer-Encoding",
       "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nx\r\n0\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
       "200 POST 1  /a", true},
      {"pipelined, absolute-form",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nxx"
       "GET http://x/b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"
       "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "200 POST 2  /a|200 GET 0 1 /b|200 GET 0  /c", true},
  };
  // In the table, the NUL case gives its length of 34 because a plain C string would end at the
  // NUL. Where a second request follows one that closes the connection, the single expected answer
  // shows that the second was not served.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(port());
    ASSERT_TRUE(r.connected());
    r.Send(c.request);
    const std::string got = r.ReadToClose(c.closed ? 5000ms : 500ms);
    // Each answer as "<status>[ <body>]".
    std::vector<std::string> answers;
    // A view into `got` that moves forward by one whole answer per turn.
    std::string_view rest = got;
    while (rest.rfind("HTTP/1.1 ", 0) == 0) {
      const size_t end = rest.find("\r\n\r\n");
      ASSERT_NE(end, std::string_view::npos) << got;
      const std::string_view head = rest.substr(0, end);
      const size_t at = head.find("Content-Length: ");
      ASSERT_NE(at, std::string_view::npos) << got;
      // Sixteen is the length of "Content-Length: "; `stoul` stops at the line's end.
      const size_t length = std::stoul(std::string(head.substr(at + 16)));
      const std::string_view body = rest.substr(end + 4, length);
      // Error bodies are left out, so a refusal reads just "400", while a served request reads
      // "200 GET 0 1 /b" for path /b with q=1. With no q, two blanks stand in its place.
      answers.push_back(std::string(rest.substr(9, 3)) +
                        (head.find("text/plain") != std::string_view::npos ? " " + std::string(body)
                                                                           : std::string()));
      rest.remove_prefix(end + 4 + length);
    }
    // Bytes left over would be something other than a complete answer.
    EXPECT_TRUE(rest.empty()) << got;
    EXPECT_EQ(fmt::format("{}", fmt::join(answers, "|")), c.answers) << got;
  }
}

// A crowd of idle connections, more than the cap, from one address: requests
// `reserved_for` accepts are still served, others from that address are
// refused, and another address still gets its share.
TEST_F(HttpServerTest, ReservedPlacesKeepProbesServedPastTheCaps) {
  HttpServerOptions o;
  o.max_connections = 8;
  o.max_connections_per_client = 4;
  o.reserved_connections = 2;
  o.reserved_wait = 1000ms;
  // Decides by method and path who may use a reserved place: the probes below match, GET /x does
  // not.
  o.reserved_for = [](std::string_view method, std::string_view path) {
    return method == "GET" && path == "/livez";
  };
  Start(o);
  std::vector<std::unique_ptr<Raw>> idle;
  // Thirty silent connections exceed both the total of 8 and the 4 allowed to one address.
  for (int i = 0; i < 30; ++i) {
    idle.push_back(std::make_unique<Raw>(port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::this_thread::sleep_for(100ms);
  // One probe more than there are reserved places, one after another, so a place must be given
  // back after use.
  for (int i = 0; i < 3; ++i) {
    Raw probe(port());
    probe.Send("GET /livez HTTP/1.1\r\nHost: x\r\n\r\n");
    // Served, and closed after the one answer.
    const std::string a = probe.ReadToClose();
    EXPECT_EQ(a.rfind("HTTP/1.1 200 ", 0), 0u) << a;
    EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
  }
  Raw other(port());
  other.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.Status(), 503);
  // Another client address has its own share of the general places.
  Raw elsewhere(port(), "127.0.0.2");
  ASSERT_TRUE(elsewhere.connected());
  elsewhere.Send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(elsewhere.Status(), 200);
  // Without a request in time, a reserved place is given back.
  Raw silent(port());
  // Sends nothing, so the server has to give up by itself after `reserved_wait`, here 1000 ms.
  EXPECT_TRUE(silent.ClosedSilently(5000ms));
  idle.clear();
}

}  // namespace
}  // namespace vesk::worker
