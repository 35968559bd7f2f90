// The batch client of the Cloud Storage JSON API: capture, queueing, the
// multipart body byte for byte, and the answer split back by position.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk/backends/gcs/api_error.h"
#include "vesk/backends/gcs/batch/batch.h"
#include "vesk/http/multipart.h"

namespace vesk::gcs::batch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

http::Request Delete(const std::string& object) {
  http::Request r;
  r.method = "DELETE";
  r.host = "storage.googleapis.com";
  r.path = "/storage/v1/b/bkt/o/" + object;
  return r;
}

// A sender that keeps what it was given and answers with `reply`.
struct Script {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<http::Request> sent;

  Service::Sender Sender() {
    return [this](http::Request& req) -> Result<http::Response> {
      sent.push_back(req);
      http::Response resp;
      resp.status = status;
      if (!content_type.empty()) resp.headers.Add("Content-Type", content_type);
      resp.body = std::make_unique<StringReadStream>(body);
      return resp;
    };
  }
  // Answers every call of the last request in order, each part built by
  // part(i, content-id).
  void AnswerEach(size_t n, const std::function<std::string(size_t)>& part) {
    content_type = "multipart/mixed; boundary=xyz";
    body.clear();
    for (size_t i = 0; i < n; ++i) body += "--xyz\r\n" + part(i) + "\r\n";
    body += "--xyz--\r\n";
  }
};

std::string Part(const std::string& http_answer, const std::string& id = "") {
  return "Content-Type: application/http\r\n" +
         (id.empty() ? "" : "Content-ID: <response-" + id + ">\r\n") + "\r\n" + http_answer;
}

const char kNoContent[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

// The Content-Ids of the parts of a batch request body.
std::vector<std::string> ContentIds(const http::Request& req) {
  auto mt = http::ParseMediaType(*req.headers.Get("Content-Type"));
  EXPECT_TRUE(mt.ok());
  http::MultipartReader reader(req.body, mt->params["boundary"]);
  std::vector<std::string> ids;
  for (;;) {
    auto p = reader.Next();
    EXPECT_TRUE(p.ok()) << p.status().message();
    if (!p.ok() || !p->has_value()) break;
    ids.push_back((*p)->headers.Get("Content-Id").value_or("?"));
  }
  return ids;
}

TEST(BatchCapture, RefusesWhatTheBatchEndpointCannotCarry) {
  http::Request upload = Delete("x");
  upload.method = "POST";
  upload.path = "/upload/storage/v1/b/bkt/o";
  EXPECT_EQ(batchIntercept(upload).status().message(),
            "BatchApi: Media Uploads not allowed for a BatchItem");
  http::Request text = Delete("x");
  text.headers.Add("Content-Type", "text/plain");
  EXPECT_EQ(batchIntercept(text).status().message(),
            "BatchApi: Expected application/json content; got text/plain");

  http::Request json = Delete("a%2Fb");
  json.query = {{"ifGenerationMatch", "7"}};
  json.headers.Add("Content-Type", "application/json");
  json.headers.Add("User-Agent", "ua");
  json.headers.Add("host", "h");
  json.headers.Add("X-Goog-Api-Client", "v");
  Result<requestData> d = batchIntercept(json);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->uri, "/storage/v1/b/bkt/o/a%2Fb?ifGenerationMatch=7");
  EXPECT_EQ(d->Text(), "Batched Request: DELETE /storage/v1/b/bkt/o/a%2Fb?ifGenerationMatch=7");
  std::vector<std::string> names;
  for (const auto& [k, v] : d->header) names.push_back(k);
  EXPECT_THAT(names, ElementsAre("Content-Type", "X-Goog-Api-Client"));

  // A streamed body is read to its declared length.
  StringReadStream stream("{\"a\":1}trailing");
  http::Request streamed = Delete("x");
  streamed.body_stream = &stream;
  streamed.body_length = 7;
  Result<requestData> read = batchIntercept(streamed);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->body, "{\"a\":1}");
}

TEST(BatchQueue, AddRequestQueuesOnlyCapturedCalls) {
  Script script;
  Service svc(script.Sender(), Endpoint());
  EXPECT_EQ(svc.AddRequest(Status::OK()).message(),
            "BatchApi: Request was Called not Batched.  Service transport was not set to "
            "batch.Client()");
  const Status other(StatusCode::kUnavailable, "connection refused");
  EXPECT_EQ(svc.AddRequest(other), other);
  EXPECT_EQ(svc.AddRequest(Result<requestData>(other)), other);
  const Status bad_option(StatusCode::kInvalidArgument, "no");
  EXPECT_EQ(svc.AddRequest(batchIntercept(Delete("x")),
                           {SetTag("t"), [&](Request&) { return bad_option; }}),
            bad_option);
  EXPECT_EQ(svc.Count(), 0u);
  ASSERT_TRUE(svc.AddRequest(batchIntercept(Delete("x")), {SetTag("t")}).ok());
  ASSERT_EQ(svc.Count(), 1u);
  EXPECT_EQ(svc.RequestList()[0].String(), "t");
  EXPECT_EQ(Request().String(), "<nil>");

  Service empty(script.Sender(), Endpoint());
  EXPECT_EQ(empty.Do().status().message(), "BatchApi: No requests queued");
  EXPECT_TRUE(script.sent.empty());
}

TEST(BatchSend, TheBodyByteForByte) {
  Script script;
  Service svc(script.Sender(), Endpoint());
  http::Request with_body = Delete("b");
  with_body.method = "POST";
  with_body.body = "{\"x\":\"012345678\"}";  // 17 bytes
  with_body.headers.Add("User-Agent", "someone");
  with_body.headers.Add("Content-Type", "application/json");
  with_body.headers.Add("X-B", "2");
  with_body.headers.Add("X-A", "1");
  ASSERT_TRUE(svc.AddRequest(batchIntercept(Delete("a"))).ok());
  ASSERT_TRUE(svc.AddRequest(batchIntercept(with_body)).ok());
  script.AnswerEach(2, [](size_t) { return Part(kNoContent); });
  ASSERT_TRUE(svc.Do().ok());

  ASSERT_EQ(script.sent.size(), 1u);
  const http::Request& sent = script.sent[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/batch/storage/v1");
  EXPECT_EQ(sent.headers.Get("User-Agent"), "vesk-gcs-batch/0.1");
  const std::string ct = *sent.headers.Get("Content-Type");
  ASSERT_THAT(ct, StartsWith("multipart/mixed; boundary=\""));
  const std::string b = ct.substr(27, 60);
  EXPECT_EQ(ct, "multipart/mixed; boundary=\"" + b + "\"");
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sent.body,
            "--" + b +
                "\r\n"
                "Content-Id: batch0000\r\nContent-Type: application/http\r\n\r\n"
                "DELETE /storage/v1/b/bkt/o/a HTTP/1.1\r\n\r\n"
                "\r\n--" +
                b +
                "\r\n"
                "Content-Id: batch0001\r\nContent-Type: application/http\r\n\r\n"
                "POST /storage/v1/b/bkt/o/b HTTP/1.1\r\n"
                "Content-Length: 17\r\nContent-Type: application/json\r\nX-A: 1\r\nX-B: 2\r\n\r\n"
                "{\"x\":\"012345678\"}"
                "\r\n--" +
                b + "--\r\n");

  // A new boundary for every batch.
  ASSERT_TRUE(svc.AddRequest(batchIntercept(Delete("a"))).ok());
  script.AnswerEach(1, [](size_t) { return Part(kNoContent); });
  ASSERT_TRUE(svc.Do().ok());
  EXPECT_THAT(*script.sent[1].headers.Get("Content-Type"), testing::Not(HasSubstr(b)));
}

TEST(BatchSend, AtMostAHundredCallsPerRequest) {
  struct Case {
    int max_requests;
    size_t queued;
    size_t first;  // calls in the first request
  };
  for (const Case& c :
       std::vector<Case>{{0, 150, 100}, {5, 3, 3}, {2000, 250, 100}, {-1, 101, 100}, {7, 20, 7}}) {
    Script script;
    Service svc(script.Sender(), Endpoint());
    svc.MaxRequests = c.max_requests;
    for (size_t i = 0; i < c.queued; ++i) {
      ASSERT_TRUE(svc.AddRequest(batchIntercept(Delete(std::to_string(i)))).ok());
    }
    script.AnswerEach(c.first, [](size_t) { return Part(kNoContent); });
    Result<std::vector<Response>> got = svc.Do();
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->size(), c.first) << c.max_requests;
    EXPECT_EQ(svc.Count(), c.queued - c.first) << c.max_requests;
    const std::vector<std::string> ids = ContentIds(script.sent[0]);
    ASSERT_EQ(ids.size(), c.first);
    EXPECT_EQ(ids.front(), "batch0000");
    EXPECT_EQ(ids.back(), fmt::format("batch{:04}", c.first - 1));
  }
  // What stays queued goes next, numbered from 0 again.
  Script script;
  Service svc(script.Sender(), Endpoint());
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(svc.AddRequest(batchIntercept(Delete("o"))).ok());
  script.AnswerEach(100, [](size_t) { return Part(kNoContent); });
  ASSERT_TRUE(svc.Do().ok());
  script.AnswerEach(1, [](size_t) { return Part(kNoContent); });
  ASSERT_TRUE(svc.Do().ok());
  EXPECT_THAT(ContentIds(script.sent[1]), ElementsAre("batch0000"));
  EXPECT_EQ(svc.Count(), 0u);
}

TEST(BatchAnswer, MatchedByPositionWithFailuresPerCall) {
  Script script;
  Service svc(script.Sender(), Endpoint());
  for (const char* tag : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(svc.AddRequest(batchIntercept(Delete(tag)), {SetTag(tag)}).ok());
  }
  // Content-IDs in another order: positions count.
  script.AnswerEach(4, [](size_t i) {
    switch (i) {
      case 0:
        return Part(kNoContent, "batch0003");
      case 1:
        return Part(
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n\r\n"
            R"({"error":{"code":404,"message":"No such object: bkt/b","errors":[{"reason":"notFound"}]}})"
            "        ",
            "batch0000");
      case 2:
        return std::string("Content-Type: text/plain\r\n\r\nhello");
      default:
        return Part("HTTP/1.1 OK\r\n\r\n");
    }
  });
  Result<std::vector<Response>> got = svc.Do();
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->size(), 4u);
  const std::vector<Response>& r = *got;
  EXPECT_TRUE(r[0].Err.ok());
  EXPECT_EQ(r[0].status_code, 204);
  EXPECT_EQ(r[0].Tag, "a");
  EXPECT_EQ(r[1].Err.message(), "googleapi: Error 404: No such object: bkt/b, notFound");
  EXPECT_EQ(r[1].Err.http_status(), 404);
  EXPECT_EQ(r[1].status_code, 0);
  EXPECT_EQ(r[1].Tag, "b");
  EXPECT_EQ(r[2].Err.message(), "Batch Api: Invalid Content Type: text/plain");
  EXPECT_THAT(r[3].Err.message(), HasSubstr("malformed HTTP response"));
  EXPECT_EQ(r[3].Tag, "d");
}

TEST(BatchAnswer, FailuresOfTheWholeBatch) {
  struct Case {
    const char* what;
    int status;
    std::string content_type;
    std::string body;
    std::string want;
  };
  const std::string one = "--xyz\r\n" + Part(kNoContent) + "\r\n";
  const std::vector<Case> cases = {
      {"second part missing", 200, "multipart/mixed; boundary=xyz", one + "--xyz--\r\n",
       "Unable to parse multipart response(1): EOF"},
      {"body cut short", 200, "multipart/mixed; boundary=xyz", one,
       "Unable to parse multipart response(0): multipart: unexpected end of the body"},
      {"not multipart", 200, "application/json", "{}",
       "BatchApi: Invalid Content Type returned application/json"},
      {"no media type", 200, "", "", "mime: invalid media type ''"},
      {"refused", 403, "application/json",
       R"({"error":{"code":403,"message":"denied","errors":[{"reason":"forbidden"}]}})", ""},
  };
  for (const Case& c : cases) {
    std::vector<http::Request> sent;
    Service svc(
        [&](http::Request& req) -> Result<http::Response> {
          sent.push_back(req);
          if (c.status != 200) return Status::Remote(c.status, "forbidden", "refused");
          http::Response resp;
          resp.status = c.status;
          if (!c.content_type.empty()) resp.headers.Add("Content-Type", c.content_type);
          resp.body = std::make_unique<StringReadStream>(c.body);
          return resp;
        },
        Endpoint());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(svc.AddRequest(batchIntercept(Delete("o"))).ok());
    Result<std::vector<Response>> got = svc.Do();
    ASSERT_FALSE(got.ok()) << c.what;
    if (!c.want.empty()) {
      EXPECT_EQ(got.status().message(), c.want) << c.what;
    }
    // The calls taken are gone, not queued again.
    EXPECT_EQ(svc.Count(), 0u) << c.what;
  }
}

TEST(BatchAnswer, CancelledContextAndCredentialsAndResults) {
  Script script;
  Service svc(script.Sender(), Endpoint());
  ASSERT_TRUE(svc.AddRequest(batchIntercept(Delete("a"))).ok());
  script.AnswerEach(1, [](size_t) { return Part(kNoContent); });
  Context ctx;
  ctx.Cancel();
  EXPECT_EQ(svc.DoCtx(ctx).status().message(), "context canceled");

  struct Failing : Credentialer {
    Result<std::string> Authorization() override {
      return Status(StatusCode::kPermissionDenied, "no token");
    }
  };
  struct Fixed : Credentialer {
    Result<std::string> Authorization() override { return std::string("Bearer t"); }
  };
  ASSERT_TRUE(svc.AddRequest(batchIntercept(Delete("a")), {SetTag("x"),
                                                           [](Request& r) {
                                                             r.credentialer =
                                                                 std::make_shared<Failing>();
                                                             return Status::OK();
                                                           }})
                  .ok());
  EXPECT_EQ(svc.Do().status().message(), "BatchApi: Request Write Error: (x) no token");

  auto result = std::make_shared<nlohmann::json>();
  ASSERT_TRUE(svc.AddRequest(batchIntercept(Delete("a")), {[&](Request& r) {
                               r.credentialer = std::make_shared<Fixed>();
                               r.resultPtr = result;
                               return Status::OK();
                             }})
                  .ok());
  script.AnswerEach(1, [](size_t) {
    return Part("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"name\":\"a\"}\n");
  });
  Result<std::vector<Response>> got = svc.Do();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE((*got)[0].Err.ok());
  EXPECT_EQ((*(*got)[0].Result)["name"], "a");
  EXPECT_THAT(script.sent.back().body, HasSubstr("\r\nAuthorization: Bearer t\r\n"));

  Request with_result;
  with_result.resultPtr = std::make_shared<nlohmann::json>();
  EXPECT_EQ(NewResponse(nullptr, with_result).Err.message(), "No JSON data returned");
  EXPECT_TRUE(NewResponse(nullptr, Request()).Err.ok());
}

TEST(MediaType, ParametersQuotedOrNot) {
  auto a = http::ParseMediaType("Multipart/Mixed; boundary=\"a b\\\"c\"; x=1");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->type, "multipart/mixed");
  EXPECT_EQ(a->params["boundary"], "a b\"c");
  EXPECT_EQ(a->params["x"], "1");
  for (const char* bad : {"", "text", "text/", "a/b; c", "a/b; c=\"x"}) {
    EXPECT_FALSE(http::ParseMediaType(bad).ok()) << bad;
  }
}

TEST(GoogleApiError, TextReasonAndKind) {
  using enum StatusCode;
  struct Case {
    int http;
    const char* body;
    std::string text;
    std::string reason;
    StatusCode kind;
  } cases[] = {
      {404,
       R"({"error":{"code":404,"message":"No such object: b/o",)"
       R"("errors":[{"domain":"global","reason":"notFound"}]}})",
       "googleapi: Error 404: No such object: b/o, notFound", "notFound", kNotFound},
      {404, R"({"error":{"code":404,"message":"Not Found"}})", "googleapi: Error 404: Not Found",
       "", kNotFound},
      {403,
       R"({"error":{"code":403,"message":"Access denied.","errors":[{"reason":"forbidden"}]}})",
       "googleapi: Error 403: Access denied., forbidden", "forbidden", kPermissionDenied},
      // The one 409 this client meets: a bucket name that is taken.
      {409,
       R"({"error":{"code":409,"message":"The requested bucket name is not available.",)"
       R"("errors":[{"reason":"conflict"}]}})",
       "googleapi: Error 409: The requested bucket name is not available., conflict", "conflict",
       kAlreadyExists},
      {503, "Service Unavailable\n",
       "googleapi: got HTTP response code 503 with body: Service "
       "Unavailable",
       "", kRemote},
      {500, "", "googleapi: got HTTP response code 500", "", kRemote},
  };
  for (const Case& c : cases) {
    Status st = GoogleApiError(c.http, c.body);
    EXPECT_EQ(st.message(), c.text);
    EXPECT_EQ(st.http_status(), c.http) << c.text;
    EXPECT_EQ(st.store_code(), c.reason) << c.text;
    EXPECT_EQ(st.code(), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace vesk::gcs::batch
