// The worker's keep-alive HTTP client against a scripted loopback server:
// answer framings, connection reuse, and failures.
#include "worker/db/plain_http.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::worker {
namespace {

using namespace std::chrono_literals;

// What the server does after the n-th request (counted over all
// connections): write `bytes`, then close the connection when `close`.
// `silent` answers nothing and waits for the client to give up.
struct Reply {
  std::string bytes;
  bool close = false;
  bool silent = false;
};

// Serves connections one after another on 127.0.0.1, recording each request
// as received.
class ScriptedServer {
 public:
  // `a` has port 0, so the system picks a free one. The socket listens before the thread starts,
  // so a client can connect as soon as the constructor returns. The thread is started in the body
  // because Serve uses members declared after `thread_`, which must exist by then.
  explicit ScriptedServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // This also waits for a conversation still under way, which ends when the client closes its
    // side. Tests declare the client after the server, so the client is destroyed first.
    thread_.join();
    ::close(fd_);
  }

  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      // A second connection waits in the listen queue until Converse is done with the first. A
      // failing accept is what ends the thread.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++connections_;
      }
      Converse(c);
      ::close(c);
    }
  }

  // Requests and replies on one connection until either side ends it.
  void Converse(int c) {
    // Bytes read beyond one request stay here for the next one on the same connection.
    std::string in;
    char tmp[4096];
    for (;;) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        in.append(tmp, static_cast<size_t>(n));
      }
      size_t length = 0;
      // Only a match inside the head counts, and the spelling must be exact. The name with its
      // colon and space is 16 characters; without the header the body is taken to be empty.
      if (size_t p = in.find("Content-Length: "); p != std::string::npos && p < head_end) {
        length = std::stoul(in.substr(p + 16));
      }
      while (in.size() < head_end + 4 + length) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        in.append(tmp, static_cast<size_t>(n));
      }
      Reply r;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the reply goes out, so a client that has its answer can rely on
        // requests() including that request.
        requests_.push_back(in.substr(0, head_end + 4 + length));
        // `next_` runs on across connections. Once the script is used up, `r` keeps its defaults:
        // nothing is sent and the connection stays open.
        if (next_ < replies_.size()) r = replies_[next_++];
      }
      in.erase(0, head_end + 4 + length);
      if (r.silent) {
        // Keeps the connection open until the client leaves, so that the client meets its own time
        // limit and not a close.
        while (::recv(c, tmp, sizeof tmp, 0) > 0) {
        }
        return;
      }
      (void)!::send(c, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
      if (r.close) return;
    }
  }

  std::vector<Reply> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards `next_`, `connections_` and `requests_`, which the server thread changes while a test
  // may read the last two. The other members are set before the thread works with them.
  std::mutex mu_;
  size_t next_ = 0;
  int connections_ = 0;
  std::vector<std::string> requests_;
};

// The 200 ms is the time without data after which the client gives up; the "silent" case below
// expects that figure in its message.
Result<PlainHttpClient::Answer> Get(PlainHttpClient& c, size_t max_body = 1 << 20) {
  return c.Send("GET", "/ping", "", "", 200ms, max_body);
}

TEST(PlainHttpClient, AnswerFramings) {
  struct Case {
    std::string name, bytes;
    int status;
    std::string body;
    int connections_after_two;  // connections the same answer twice takes
  };
  // In the chunked case "3;ext=1" is a size of 3 with an extension to skip and "A" is hexadecimal
  // for 10, so the body has 13 bytes. The trailer must be read too, or its bytes would be taken
  // for the start of the second answer. A 204 ends with its head although it gives no length, and
  // HTTP/1.0 means closing even without a Connection header.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", 1},
      {"no content", "HTTP/1.1 204 No Content\r\nX-Influxdb-Version: 1.6\r\n\r\n", 204, "", 1},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n",
       200, "abc0123456789", 1},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 Bad Request\r\ncontent-length: 2\r\n\r\n{}", 400,
       "{}", 1},
      {"connection close", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx",
       200, "x", 2},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\ny", 200, "y", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool closes = c.connections_after_two == 2;
    // The server really closes in the cases that expect two connections, so the second request can
    // only be answered on a new one.
    ScriptedServer server({{c.bytes, closes}, {c.bytes, closes}});
    PlainHttpClient client(server.authority(), 1s);
    for (int i = 0; i < 2; ++i) {
      Result<PlainHttpClient::Answer> a = Get(client);
      ASSERT_TRUE(a.ok()) << a.status().message();
      EXPECT_EQ(a->status, c.status);
      EXPECT_EQ(a->body, c.body);
    }
    EXPECT_EQ(server.connections(), c.connections_after_two);
  }
}

TEST(PlainHttpClient, BodyUntilTheEndOfTheConnection) {
  // With neither a length nor chunks, the close marks the end of the body. An error status such as
  // 500 still counts as an answer, so the result is ok.
  ScriptedServer server({{"HTTP/1.1 500 Oops\r\n\r\nthe whole rest", true}});
  PlainHttpClient client(server.authority(), 1s);
  Result<PlainHttpClient::Answer> a = Get(client);
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(a->body, "the whole rest");
}

TEST(PlainHttpClient, RequestAsSent) {
  ScriptedServer server({{"HTTP/1.1 204 No Content\r\n\r\n"}, {"HTTP/1.1 204 No Content\r\n\r\n"}});
  PlainHttpClient client(server.authority(), 1s);
  ASSERT_TRUE(
      client.Send("POST", "/write?db=a%20b", "Content-Type: text/plain\r\n", "hello", 1s, 100)
          .ok());
  ASSERT_TRUE(client.Send("POST", "/write", "", "", 1s, 100).ok());
  const std::string host = "Host: " + server.authority() + "\r\n";
  // Compared byte for byte: the caller's headers go between Host and Content-Length and bring
  // their own line ends, the path is sent as given, and an empty POST body still announces a
  // length of 0.
  EXPECT_EQ(
      server.requests(),
      (std::vector<std::string>{"POST /write?db=a%20b HTTP/1.1\r\n" + host +
                                    "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\n"
                                    "hello",
                                "POST /write HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"}));
}

// A kept connection that the server closed after its answer is replaced by
// a new one without the caller seeing a failure.
TEST(PlainHttpClient, KeptConnectionClosedByTheServer) {
  const std::string ok = "HTTP/1.1 204 No Content\r\n\r\n";
  ScriptedServer server({{ok, true}, {ok}});
  PlainHttpClient client(server.authority(), 1s);
  ASSERT_TRUE(Get(client).ok());
  Result<PlainHttpClient::Answer> a = Get(client);
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->status, 204);
  EXPECT_EQ(server.connections(), 2);
  // Two recorded requests for two calls: replacing the connection did not make the server receive
  // one of them twice.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(PlainHttpClient, Failures) {
  const std::string describe = "GET http://";
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    size_t max_body;
    std::string error;  // after "GET http://<authority>/ping: "
  };
  // The cap is 100. A Content-Length of 101 must be refused from the head alone, as no body
  // follows. In the chunked case 40 is hexadecimal for 64, so each chunk fits by itself and only
  // the sum of 128 is too large.
  const std::vector<Case> cases = {
      {"silent", {{"", false, true}}, 100, "no data moved for 200 ms, giving up"},
      {"closed before answering", {{"", true}}, 100, "the connection closed before an answer came"},
      {"closed mid-answer",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}},
       100,
       "the connection closed in the middle of the answer"},
      {"too large",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n"}},
       100,
       "the answer is too large"},
      {"too large chunked",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'x') +
         "\r\n40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n"}},
       100,
       "the answer is too large"},
      {"not HTTP", {{"SSH-2.0-OpenSSH\r\n\r\n", true}}, 100, "not an HTTP answer"},
      {"bad length",
       {{"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"}},
       100,
       "invalid Content-Length"},
      {"bad chunk",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}},
       100,
       "invalid chunk size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.replies);
    PlainHttpClient client(server.authority(), 1s);
    Result<PlainHttpClient::Answer> a = Get(client, c.max_body);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.status().code(), StatusCode::kUnavailable);
    // The whole text is compared, so a change of wording in the client has to be made here as
    // well.
    EXPECT_EQ(a.status().message(), describe + server.authority() + "/ping: " + c.error);
    // The failed connection is not kept: nothing is retried on it.
    EXPECT_EQ(server.requests().size(), 1u);
  }

  // Nobody listens.
  int port;
  {
    ScriptedServer gone({});
    port = std::stoi(gone.authority().substr(10));
  }
  PlainHttpClient client("127.0.0.1:" + std::to_string(port), 1s);
  Result<PlainHttpClient::Answer> a = Get(client);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.status().message(), "GET http://127.0.0.1:" + std::to_string(port) +
                                      "/ping: cannot connect to 127.0.0.1:" + std::to_string(port) +
                                      ": Connection refused");
}

}  // namespace
}  // namespace vesk::worker
