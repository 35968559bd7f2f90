// The worker's request parser over byte strings that a front proxy and a
// lax server could read differently: each is either refused with the status
// given or read the one way the table says.
#include "worker/service/http_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace vesk::worker {
namespace {

std::string Compress(std::string_view data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}
std::string Gzip(std::string_view data) { return Compress(data, 15 + 16); }
std::string Zlib(std::string_view data) { return Compress(data, 15); }

std::string WithBody(std::string_view head, const std::string& body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Outcome {
  int refusal = 0;  // 0: read
  std::string path;
  std::string body;
  bool keep_alive = false;
};

// Reads one request from `bytes`, given at once.
Outcome Parse(const std::string& bytes) {
  RequestParser p(RequestLimits{});
  p.Push(bytes);
  RequestParser::Step step;
  while ((step = p.Next()) == RequestParser::Step::kHead) {
  }
  Outcome out;
  if (step == RequestParser::Step::kRefuse) {
    out.refusal = p.refusal();
  } else if (step == RequestParser::Step::kNeedBytes) {
    out.refusal = -1;
  } else {
    out.path = p.request().path;
    out.body = p.request().body;
    out.keep_alive = p.keep_alive();
  }
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  int refusal;  // 0: read, with the fields below
  std::string path = "/";
  std::string body = "";
  bool keep_alive = true;
};

TEST(HttpParserTest, ReadsOnlyWhatEveryReaderReadsTheSame) {
  const std::string g1 = Gzip("[{\"objid\":\"a\"},"), g2 = Gzip("{\"objid\":\"b\"}]");
  const std::vector<Case> cases = {
      // Line ends: CRLF only.
      {"crlf", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"bare LF hides a header", "POST / HTTP/1.1\r\nHost: a\r\nX: a\n Content-Length: 2\r\n\r\nxx",
       400},
      {"bare LF after the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", 400},
      {"bare LF ends the head", "GET / HTTP/1.1\r\nHost: a\r\n\n", 400},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rContent-Length: 2\r\n\r\n", 400},
      {"bare CR in the request line", "GET /\r HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"empty lines before the request", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"bare LF before the request", "\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      // Field values: no control bytes; no folding; no blank before the colon.
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 37), 400},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01\r\n\r\n", 400},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", 400},
      {"tab and obs-text in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb \xe9\r\n\r\n", 0},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"NUL in the request line", std::string("GET /\0 HTTP/1.1\r\nHost: a\r\n\r\n", 29), 400},
      {"tab between method and target", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      // Host: exactly one on HTTP/1.1, at most one on HTTP/1.0.
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Hosts on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", 400},
      {"no Host on 1.0", "GET / HTTP/1.0\r\n\r\n", 0, "/", "", false},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},
      // Connection is a list of tokens.
      {"keep-alive, close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, close\r\n\r\n", 0,
       "/", "", false},
      {"close in a second header",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: Close\r\n\r\n", 0, "/",
       "", false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: te, Keep-Alive\r\n\r\n", 0},
      {"not a token list", "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep alive\r\n\r\n", 400},
      // Framing.
      {"1.0 with Transfer-Encoding closes",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nx\r\n0\r\n\r\n",
       0, "/", "x", false},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       400},
      {"chunked in two headers",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
       "\r\n",
       400},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"empty Transfer-Encoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,\r\n\r\n",
       400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"length as a list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 1\r\n\r\nx", 400},
      {"equal lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 01\r\n\r\nx", 0, "/",
       "x"},
      // Chunk lines: size, then extensions by their grammar.
      {"chunk extensions",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3 ; a=b;c=\"x \\\" y\";d\r\nabc\r\n0;e\r\nTrailer-Field: 1\r\n\r\n",
       0, "/", "abc"},
      {"extension without a name",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;\r\nabc\r\n0\r\n\r\n",
       400},
      {"extension value unquoted with a blank",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b "
       "c\r\nabc\r\n0\r\n\r\n",
       400},
      {"quoted value not closed",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3;a=\"b\r\nabc\r\n0\r\n\r\n",
       400},
      {"control byte in an extension",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3;a\x01\r\nabc\r\n0\r\n\r\n",
       400},
      {"blank after the size",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n",
       400},
      {"size with a sign",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n+3\r\nabc\r\n0\r\n\r\n",
       400},
      {"data longer than its size",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       400},
      {"bare LF after a chunk",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n", 400},
      {"trailer with a control byte",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: \x02\r\n\r\n", 400},
      // Targets: origin-form and absolute-form; the path as sent.
      {"absolute-form",
       "GET http://worker:8081/vesk-worker/health?checkid=7 HTTP/1.1\r\nHost: worker\r\n\r\n", 0,
       "/vesk-worker/health"},
      {"absolute-form without a path", "GET HTTPS://worker HTTP/1.1\r\nHost: worker\r\n\r\n", 0},
      {"absolute-form with user info", "GET http://u@worker/ HTTP/1.1\r\nHost: worker\r\n\r\n",
       400},
      {"authority-form", "GET worker:8081 HTTP/1.1\r\nHost: worker\r\n\r\n", 400},
      {"asterisk-form", "OPTIONS * HTTP/1.1\r\nHost: worker\r\n\r\n", 400},
      {"encoded slash", "POST /vesk-worker%2Fpurge HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"encoded slash, lower case", "POST /vesk-worker%2fpurge HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"encoded NUL", "GET /vesk-worker/health%00 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"broken escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"escape cut short", "GET /a%4 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"fragment", "GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"other escapes stay as sent", "GET /vesk-worker/%68ealth HTTP/1.1\r\nHost: a\r\n\r\n", 0,
       "/vesk-worker/%68ealth"},
      {"encoded slash in the query", "GET /a?b=%2F%00 HTTP/1.1\r\nHost: a\r\n\r\n", 0, "/a"},
      // Content codings: every gzip member; nothing after a stream's end.
      {"two gzip members",
       WithBody("POST / HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\n", g1 + g2), 0, "/",
       "[{\"objid\":\"a\"},{\"objid\":\"b\"}]"},
      {"gzip member then junk",
       WithBody("POST / HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\n", g1 + "junk"), 400},
      {"gzip member cut short",
       WithBody("POST / HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\n", g1 + g2.substr(0, 12)),
       400},
      {"zlib stream then more",
       WithBody("POST / HTTP/1.1\r\nHost: a\r\nContent-Encoding: deflate\r\n",
                Zlib("[]") + Zlib("[]")),
       400},
      {"two codings", WithBody("POST / HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip, br\r\n", g1),
       415},
      {"codings in two headers",
       WithBody(
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\nContent-Encoding: gzip\r\n",
           Gzip(g1)),
       415},
      {"identity beside gzip",
       WithBody("POST / HTTP/1.1\r\nHost: a\r\nContent-Encoding: identity, GZIP\r\n", g2), 0, "/",
       "{\"objid\":\"b\"}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Parse(c.bytes);
    EXPECT_EQ(got.refusal, c.refusal);
    if (c.refusal != 0 || got.refusal != 0) continue;
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.keep_alive, c.keep_alive);
  }
}

// Pipelined requests come out one by one, each with its own body, whatever
// pieces the bytes arrive in.
TEST(HttpParserTest, PipelinedRequestsInAnyPieces) {
  const std::string stream =
      "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
      "POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /c?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    RequestParser p(RequestLimits{});
    std::vector<std::string> got;
    size_t at = 0;
    for (;;) {
      const RequestParser::Step step = p.Next();
      if (step == RequestParser::Step::kNeedBytes) {
        if (at == stream.size()) break;
        p.Push(std::string_view(stream).substr(at, piece));
        at = std::min(stream.size(), at + piece);
      } else if (step == RequestParser::Step::kRequest) {
        got.push_back(p.request().path + " " + p.request().body + (p.keep_alive() ? "" : " close"));
        if (!p.keep_alive()) break;
        p.Reset();
      } else if (step == RequestParser::Step::kRefuse) {
        got.push_back(std::to_string(p.refusal()));
        break;
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"/a abc", "/b de", "/c  close"}));
  }
}

}  // namespace
}  // namespace vesk::worker
