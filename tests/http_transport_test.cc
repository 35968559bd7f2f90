// The libcurl transport against small servers on loopback that behave well
// or badly on purpose.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/map_env.h"
#include "testing/process.h"
#include "testing/raw_server.h"
#include "testing/temp_dir.h"
#include "vesk/http/transport.h"

namespace vesk::http {
namespace {

using std::chrono::milliseconds;
using testing::RawServer;
using testing::ReadHttpRequest;
using testing::WriteAll;

// The path goes out as given, so callers must pass it already escaped. The method is left at the
// default of Request, which the tests expect to be GET.
Request Get(const RawServer& s, std::string path = "/") {
  Request r;
  r.scheme = "http";
  r.host = s.authority();
  r.path = std::move(path);
  return r;
}

// Short time-outs let the tests with stalling servers finish well inside their three-second
// bounds. Each call makes a new transport, so connections counted in one test are not left over
// from another.
std::shared_ptr<Transport> FastTransport() {
  TransportOptions o;
  o.connect_timeout = milliseconds(500);
  o.stall_timeout = milliseconds(400);
  return NewCurlTransport(o);
}

// The extra text has to be whole header lines, each with its own line end, because the blank line
// that closes the head follows it directly. The length is taken from the body, so a client knows
// where the answer ends and can keep the connection.
std::string Answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Answers every request on a kept connection with its own head as the body.
void EchoHeads(int fd, const std::atomic<bool>&) {
  for (;;) {
    // An empty head means that no further request came, which ends the handler.
    std::string head = ReadHttpRequest(fd);
    if (head.empty() || !WriteAll(fd, Answer(200, head, "X-Seen: yes\r\n"))) return;
  }
}

TEST(CurlTransport, ReusesOneConnectionAcrossRequestsAndThreads) {
  RawServer server(EchoHeads);
  auto t = FastTransport();
  for (int i = 0; i < 3; ++i) {
    Request req = Get(server, "/a%20b/c");
    // The transport escapes the query itself: "x/y z" becomes "x%2Fy%20z", and a parameter with an
    // empty value is sent as its bare name without an equals sign.
    req.query = {{"prefix", "x/y z"}, {"uploads", ""}};
    req.headers.Add("X-Custom", "v1");
    auto resp = t->Send(req);
    ASSERT_TRUE(resp.ok()) << resp.status().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->headers.Get("x-seen"), "yes");
    // The body has to be read to its end before the next request, since an HTTP/1.1 connection
    // can't carry another answer until this one is finished.
    auto body = ReadBody(*resp);
    ASSERT_TRUE(body.ok());
    EXPECT_NE(body->find("GET /a%20b/c?prefix=x%2Fy%20z&uploads HTTP/1.1"), std::string::npos)
        << *body;
    EXPECT_NE(body->find("X-Custom: v1"), std::string::npos);
    EXPECT_EQ(body->find("Expect"), std::string::npos);
    // libcurl adds an Accept header by default, so the transport has to suppress it for this to
    // hold.
    EXPECT_EQ(body->find("Accept:"), std::string::npos);
  }
  std::thread other([&] {
    auto resp = t->Send(Get(server));
    ASSERT_TRUE(resp.ok());
    ASSERT_TRUE(ReadBody(*resp).ok());
  });
  // Joined before the count is read, so that the other thread's request is included in it.
  other.join();
  EXPECT_EQ(server.accepted(), 1);
}

TEST(CurlTransport, SendsBodiesWithLengthAndNoFormContentType) {
  // Both strings and the mutex are declared ahead of the server, so they outlive the handler that
  // holds references to them.
  std::string last_head;
  std::string last_body;
  std::mutex mu;
  RawServer server([&](int fd, const std::atomic<bool>&) {
    // Lives outside the loop because one recv may return bytes of the next request along with the
    // current one. The surplus is kept here for the next round.
    std::string data;
    char buf[65536];
    for (;;) {
      size_t he;
      while ((he = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<size_t>(n));
      }
      std::string head = data.substr(0, he + 4);
      auto cl = head.find("Content-Length: ");
      // The header's name, colon and space take 16 characters, so the number starts at cl + 16. A
      // request without the header counts as having no body.
      const size_t want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
      std::string body = data.substr(he + 4);
      body.reserve(want);
      while (body.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        body.append(buf, static_cast<size_t>(n));
      }
      // The surplus has to be saved before the body is cut to its length, or the start of a
      // following request would be lost.
      data = body.substr(want);
      body.resize(want);
      {
        // Stored before the answer is written, so once Send has returned, the test sees this
        // request and not the one before. The lock covers just the copy, not the network write.
        std::lock_guard<std::mutex> lock(mu);
        last_head = head;
        last_body = body;
      }
      if (!WriteAll(fd, Answer(200, "ok"))) return;
    }
  });
  auto t = FastTransport();
  testing::TempDir dir;
  std::string big(3 << 20, '\0');
  // Multiplying by 7 runs through all 256 byte values, zero and line ends included, so any
  // handling of the body as text would damage it visibly.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  testing::WriteFile(dir.Sub("f"), big);
  auto file = FileReadStream::Open(dir.Sub("f"));
  ASSERT_TRUE(file.ok());

  Request post = Get(server, "/k");
  post.method = "POST";
  post.body = "<Delete/>";
  ASSERT_TRUE(t->Send(post).ok());
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(last_body, "<Delete/>");
    // libcurl labels a POST body as form data unless told otherwise, so the transport must remove
    // that header.
    EXPECT_EQ(last_head.find("Content-Type"), std::string::npos) << last_head;
    EXPECT_NE(last_head.find("POST /k HTTP/1.1"), std::string::npos);
  }
  Request put = Get(server, "/k");
  put.method = "PUT";
  // The request holds a plain pointer to the stream, which file still owns, so file has to live
  // until Send has returned.
  put.body_stream = file->get();
  put.body_length = static_cast<int64_t>(big.size());
  auto resp = t->Send(put);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  ASSERT_TRUE(ReadBody(*resp).ok());
  {
    std::lock_guard<std::mutex> lock(mu);
    // Compared as a truth value so that a mismatch does not print two strings of 3 MiB.
    EXPECT_TRUE(last_body == big);
    EXPECT_NE(last_head.find("Content-Length: 3145728"), std::string::npos);
  }
  Request empty_post = Get(server, "/k");
  empty_post.method = "POST";
  ASSERT_TRUE(t->Send(empty_post).ok());
  std::lock_guard<std::mutex> lock(mu);
  // A POST without a body still has to state its length of zero, so that the server does not have
  // to guess whether one follows.
  EXPECT_NE(last_head.find("Content-Length: 0"), std::string::npos) << last_head;
}

// A reader that is slower than the server must hold the server back instead
// of buffering the whole answer.
TEST(CurlTransport, DownloadMemoryIsBoundedBySlowReader) {
  constexpr size_t kTotal = 256u << 20;
  // Counted by the server's thread and read by the test while the transfer is still running, hence
  // atomic.
  std::atomic<size_t> written{0};
  RawServer server([&](int fd, const std::atomic<bool>& stop) {
    ReadHttpRequest(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string chunk(1 << 16, 'z');
    while (!stop && written < kTotal) {
      if (!WriteAll(fd, chunk)) return;
      written += chunk.size();
    }
  });
  auto t = FastTransport();
  auto resp = t->Send(Get(server));
  ASSERT_TRUE(resp.ok());
  char buf[4096];
  ASSERT_TRUE(resp->body->Read(buf, sizeof buf).ok());
  // Gives the server time to write as much as it can while nobody reads. The pause stays below the
  // transport's stall time-out of 400 ms.
  std::this_thread::sleep_for(milliseconds(300));
  // 1 MiB of buffer in the transport plus what the kernel holds in socket
  // buffers on both sides.
  EXPECT_LT(written.load(), size_t{32} << 20);
  size_t total = sizeof buf;
  for (;;) {
    // Reading on to the end shows that a transfer once held back resumes and delivers all 256 MiB.
    // A read of zero bytes marks the end.
    auto n = resp->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.status().message();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, kTotal);
}

// Each bad server ends in a kUnavailable error within bounded time.
struct Fault {
  const char* name;
  // Runs with the accepted socket and a stop flag. Handlers that wait on purpose watch the flag,
  // so they need not sleep out their time when the server goes away.
  RawServer::Handler handler;
  bool fails_in_send;  // else the body read fails
};

TEST(CurlTransport, MisbehavingServersEndInErrors) {
  const Fault faults[] = {
      {"never answers",
       [](int fd, const std::atomic<bool>& stop) {
         ReadHttpRequest(fd);
         // Keeps the connection open and silent for far longer than the 400 ms stall time-out, so
         // it is the transport that has to give up.
         testing::SleepUnless(stop, 10000);
       },
       true},
      {"closes without answer",
       [](int fd, const std::atomic<bool>&) {
         ReadHttpRequest(fd);
         ::shutdown(fd, SHUT_RDWR);
       },
       true},
      {"stalls mid-body",
       [](int fd, const std::atomic<bool>& stop) {
         ReadHttpRequest(fd);
         // Promises 1000 bytes and sends ten. The complete head lets Send succeed, so the failure
         // can't show before the body is read.
         WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
         testing::SleepUnless(stop, 10000);
       },
       false},
      {"closes mid-body",
       [](int fd, const std::atomic<bool>&) {
         ReadHttpRequest(fd);
         WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
         ::shutdown(fd, SHUT_RDWR);
       },
       false},
  };
  auto t = FastTransport();
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    RawServer server(f.handler);
    const auto start = std::chrono::steady_clock::now();
    auto resp = t->Send(Get(server, "/obj"));
    Status failure;
    // A server that sent a full head must fail in the read, one that sent none must fail in Send.
    // Either way the failure goes through the same checks below.
    if (resp.ok()) {
      EXPECT_FALSE(f.fails_in_send);
      failure = ReadBody(*resp).status();
    } else {
      EXPECT_TRUE(f.fails_in_send);
      failure = resp.status();
    }
    EXPECT_EQ(failure.code(), StatusCode::kUnavailable) << failure.message();
    // The error has to name the method and the full URL, also when it arises while the body is
    // being read.
    EXPECT_NE(failure.message().find("GET http://" + server.authority() + "/obj"),
              std::string::npos)
        << failure.message();
    // Three seconds is far less than the ten that the silent handlers sleep, so passing means the
    // transport ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

TEST(CurlTransport, RefusedAndUnreachableEndpointsFailFast) {
  TransportOptions o;
  o.connect_timeout = milliseconds(300);
  o.stall_timeout = milliseconds(10000);  // the connect time-out must end it
  auto t = NewCurlTransport(o);
  // A port that was just free: nothing listens there.
  int port;
  {
    RawServer probe([](int, const std::atomic<bool>&) {});
    // The port is noted while the probe holds it. The end of the block destroys the probe, after
    // which connections to that port are refused.
    port = probe.port();
  }
  Request req;
  req.scheme = "http";
  req.host = "127.0.0.1:" + std::to_string(port);
  auto refused = t->Send(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), StatusCode::kUnavailable);

  // A listener whose accept queue is full drops new connection attempts, as
  // an unreachable host does: only the connect time-out ends the wait.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose one. getsockname then writes the
  // chosen port back into the same structure.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // With a backlog of 0 a few connections fill the queue, and nothing here accepts them. They are
  // non-blocking because some can't complete and would otherwise hang the test itself.
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  // Lets the handshakes that can complete do so, so that the queue is full before the transport
  // tries.
  std::this_thread::sleep_for(milliseconds(50));
  req.host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const auto start = std::chrono::steady_clock::now();
  auto hung = t->Send(req);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.status().code(), StatusCode::kUnavailable);
  // libcurl words it "Timeout was reached" or "Connection timeout after N ms".
  EXPECT_NE(hung.status().message().find("imeout"), std::string::npos) << hung.status().message();
  // The bound lies between the connect time-out of 300 ms and the stall time-out of ten seconds,
  // so it also tells which of the two ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  for (int c : fillers) ::close(c);
  ::close(lfd);
}

// Delivers up to ten bytes on the first read and fails on each later one, so the error strikes
// when the upload has already begun.
class FailingStream final : public ReadStream {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    if (calls_++ == 0) {
      std::fill(buf, buf + std::min<size_t>(n, 10), 'a');
      return std::min<size_t>(n, 10);
    }
    return IOError("disk on fire");
  }

 private:
  int calls_ = 0;
};

TEST(CurlTransport, BodyStreamFailureIsReportedAsSuch) {
  RawServer server(EchoHeads);
  auto t = FastTransport();
  FailingStream body;
  Request put = Get(server, "/k");
  put.method = "PUT";
  put.body_stream = &body;
  put.body_length = 100;
  auto resp = t->Send(put);
  ASSERT_FALSE(resp.ok());
  // A body that can't be read is a local error and must keep its own code and text, and not turn
  // into the kUnavailable used for network failures.
  EXPECT_EQ(resp.status().code(), StatusCode::kIOError);
  EXPECT_NE(resp.status().message().find("disk on fire"), std::string::npos)
      << resp.status().message();

  StringReadStream short_body("abc");
  put.body_stream = &short_body;
  // The stream ends cleanly after three bytes although ten were announced. The transport has to
  // notice the shortfall itself, since the stream reports no error.
  put.body_length = 10;
  resp = t->Send(put);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.status().message().find("ended after 3 of 10 bytes"), std::string::npos)
      << resp.status().message();
}

// An HTTPS server on loopback with a certificate of its own making: refused
// under the system's CAs, accepted with that certificate as the CA bundle.
TEST(CurlTransport, VerifiesTlsPeersAgainstTheCaBundle) {
  if (std::system("command -v openssl >/dev/null && python3 -c 'import ssl' 2>/dev/null") != 0) {
    GTEST_SKIP() << "openssl or python3 is missing";
  }
  testing::TempDir dir;
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      dir.Sub("key.pem") + " -out " + dir.Sub("cert.pem") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  const char* kServer = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "3")
        self.end_headers()
        self.wfile.write(b"tls")
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)";
  testing::Child server(
      {{"/usr/bin/env", "python3", "-c", kServer, dir.Sub("cert.pem"), dir.Sub("key.pem")}, {}});
  // The server prints its port after it has bound the socket, so this line gives the port and also
  // tells that connections can be made.
  auto port = server.ReadLine();
  ASSERT_TRUE(port.has_value());
  Request req;
  req.host = "127.0.0.1:" + *port;

  TransportOptions o;
  // A bundle that can't be loaded must make the request fail; it must not fall back to the
  // system's CAs or to no check at all.
  o.ca_file = dir.Sub("missing-bundle.pem");  // trusts nothing
  auto refused = NewCurlTransport(o)->Send(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), StatusCode::kUnavailable);
  // With default options the self-signed certificate is unknown, and the message has to name the
  // certificate as the reason.
  auto untrusted = NewCurlTransport(TransportOptions{})->Send(req);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.status().message().find("certificate"), std::string::npos)
      << untrusted.status().message();

  o.ca_file = dir.Sub("cert.pem");
  // The same certificate now serves as its own CA. A new transport is made for each of the three
  // attempts, so no connection or CA setting carries over.
  auto resp = NewCurlTransport(o)->Send(req);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(*ReadBody(*resp), "tls");
}

// AWS_CA_BUNDLE is read by the AWS-style stores only, before the common
// variables; everyone takes the first of those that is set and not empty.
TEST(TransportOptions, EachKindOfStoreReadsItsOwnCaSettings) {
  using testing::MapEnv;
  struct Case {
    std::map<std::string, std::string> env;
    std::string aws;     // what S3, MinIO and OSS use
    std::string common;  // what Azure, Cloud Storage and Swift use
  };
  // The rows also fix the order of the common variables: with both set, SSL_CERT_FILE wins over
  // CURL_CA_BUNDLE. A variable that is set but empty is passed over, as in the last two rows,
  // where "c" is taken.
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{{"CURL_CA_BUNDLE", "c"}, {"SSL_CERT_FILE", "s"}}, "s", "s"},
      {{{"AWS_CA_BUNDLE", "a"}, {"SSL_CERT_FILE", "s"}}, "a", "s"},
      {{{"AWS_CA_BUNDLE", "a"}}, "a", ""},
      {{{"AWS_CA_BUNDLE", "a"}, {"CURL_CA_BUNDLE", "c"}}, "a", "c"},
      {{{"AWS_CA_BUNDLE", ""}, {"CURL_CA_BUNDLE", "c"}}, "c", "c"},
      {{{"SSL_CERT_FILE", ""}, {"CURL_CA_BUNDLE", "c"}}, "c", "c"},
  };
  for (const Case& c : cases) {
    const EnvLookup env = MapEnv(c.env);
    EXPECT_EQ(CaBundleFromEnv(env, CaSettings::kAws), c.aws) << ::testing::PrintToString(c.env);
    EXPECT_EQ(CaBundleFromEnv(env, CaSettings::kCommon), c.common)
        << ::testing::PrintToString(c.env);
    // The ready-made options must carry the same bundle as the direct lookup, for both kinds of
    // store.
    EXPECT_EQ(TransportOptionsFromEnv(env, CaSettings::kAws).ca_file, c.aws);
    EXPECT_EQ(TransportOptionsFromEnv(env, CaSettings::kCommon).ca_file, c.common);
  }
}

TEST(TransportOptions, OneSharedTransportPerSetOfOptions) {
  TransportOptions a;
  a.ca_file = "/a.pem";
  TransportOptions b = a;
  b.ca_file = "/b.pem";
  // Equal options give the very same transport, so stores configured alike can share its
  // connections. Different CA files must never share one, or a peer accepted under one bundle
  // would serve requests meant for the other.
  EXPECT_EQ(SharedTransport(a), SharedTransport(a));
  EXPECT_NE(SharedTransport(a), SharedTransport(b));
  // Goes back to equal options, so that no_proxy is the one difference in the last check.
  b = a;
  // Put in front of the existing value, so the two lists differ whatever the default is.
  b.no_proxy = "example.internal," + a.no_proxy;
  EXPECT_NE(SharedTransport(a), SharedTransport(b));
}

}  // namespace
}  // namespace vesk::http
