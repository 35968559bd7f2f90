// The Swift client and store against a scripted transport: settings from the
// environment, the marker headers, authentication answers, the reading of
// bulk-delete answers, life-span headers and digest checks.

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_transport.h"
#include "testing/map_env.h"
#include "vesk/auth/crypto.h"
#include "vesk/auth/swift_auth.h"
#include "vesk/backends/swift/swift_impl.h"
#include "vesk/chunk/keys.h"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using testing::FakeReply;
using testing::FakeTransport;
using ::testing::HasSubstr;
using testing::RecordedRequest;

// A store that is already authenticated (pre-authenticated form), its
// requests answered by handler.
struct Scripted {
  std::shared_ptr<FakeTransport> fake;
  std::unique_ptr<SWIFTImpl> store;
};

// The handler stays with the fake transport and runs at each request, so locals it captures by
// reference must outlive the returned store. Changing such a local between calls changes the next
// answer.
Scripted ScriptedStore(FakeTransport::Handler handler,
                       std::map<std::string, std::string> env = {}) {
  env.emplace("OS_STORAGE_URL", "http://swift.test/v1/AUTH_t");
  env.emplace("OS_AUTH_TOKEN", "tok");
  Scripted s;
  s.fake = std::make_shared<FakeTransport>(std::move(handler));
  StoreOptions o;
  o.transport = s.fake;
  http::RetryPolicy quick;
  // One attempt per request, so the request counts checked by the tests are not raised by retries.
  quick.max_attempts = 1;
  o.retry = quick;
  auto store = newSWIFTImpl(testing::MapEnv(env), o);
  EXPECT_TRUE(store.ok()) << store.status().message();
  s.store = std::move(*store);
  return s;
}

FakeReply Reply(int status, std::string body = "", http::Headers h = {}) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(h);
  return r;
}

// A marker header replaces the whole query, not one pair of it: format and limit are gone once
// either marker is set. With both set, the heartbeat query wins and multipart-manifest=put is not
// sent.
TEST(SwiftTransport, MarkerHeadersReplaceTheQueryString) {
  struct Case {
    const char* multipart;
    const char* heartbeat;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "", "format=json&limit=5"},
      {"1", "", "multipart-manifest=put"},
      {"", "1", "heartbeat=on"},
      {"1", "1", "heartbeat=on"},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeTransport>([](const RecordedRequest&) { return Reply(200); });
    swift::QueryAddRoundTripper rt(fake);
    http::Request req;
    req.host = "swift.test";
    req.query = {{"format", "json"}, {"limit", "5"}};
    if (*c.multipart) req.headers.Add("X-Multipart", c.multipart);
    if (*c.heartbeat) req.headers.Add("X-Heartbeat", c.heartbeat);
    ASSERT_TRUE(rt.Send(req).ok());
    const RecordedRequest sent = fake->requests().at(0);
    EXPECT_EQ(sent.request.QueryString(), c.want) << c.multipart << "/" << c.heartbeat;
    // The marker headers travel on.
    EXPECT_EQ(sent.request.headers.Has("X-Multipart"), *c.multipart != '\0');
  }
}

// For the password and the user, the OS_ variable beats the ST_ one, and OS_TENANT_NAME beats
// OS_PROJECT_NAME. The address is set through ST_AUTH alone, so it is taken from there. 1m30s is
// 60 + 30 = 90 seconds.
TEST(SwiftConfig, EarlierVariablesWinAndUnreadableValuesFail) {
  auto config = swift::SwiftConfigFromEnv(testing::MapEnv({{"OS_PASSWORD", "os-pass"},
                                                           {"ST_KEY", "st-key"},
                                                           {"OS_USERNAME", "os-user"},
                                                           {"ST_USER", "st-user"},
                                                           {"ST_AUTH", "http://st/auth/v1.0"},
                                                           {"OS_TENANT_NAME", "tenant"},
                                                           {"OS_PROJECT_NAME", "project"},
                                                           {"SWIFT_TIMEOUT", "1m30s"},
                                                           {"SWIFT_INTERNAL", "True"}}));
  ASSERT_TRUE(config.ok()) << config.status().message();
  EXPECT_EQ(config->auth.password, "os-pass");
  EXPECT_EQ(config->auth.user_name, "os-user");
  EXPECT_EQ(config->auth.auth_url, "http://st/auth/v1.0");
  EXPECT_EQ(config->auth.tenant, "tenant");
  EXPECT_EQ(config->timeout, std::chrono::seconds(90));
  EXPECT_TRUE(config->auth.internal);

  struct Bad {
    const char* var;
    const char* value;
    const char* want;
  };
  for (const Bad& b : std::vector<Bad>{
           {"SWIFT_TIMEOUT", "abc",
            "failed to read env var \"SWIFT_TIMEOUT\": invalid duration \"abc\""},
           {"SWIFT_CONNECT_TIMEOUT", "10", "failed to read env var \"SWIFT_CONNECT_TIMEOUT\""},
           {"ST_AUTH_VERSION", "two", "failed to read env var \"ST_AUTH_VERSION\""},
           {"SWIFT_RETRIES", "-1", "failed to read env var \"SWIFT_RETRIES\""},
           {"SWIFT_INTERNAL", "yes", "failed to read env var \"SWIFT_INTERNAL\""},
       }) {
    auto store = newSWIFTImpl(testing::MapEnv({{b.var, b.value}}));
    ASSERT_FALSE(store.ok()) << b.var;
    EXPECT_THAT(store.status().message(), HasSubstr(b.want));
  }
}

// A duration is a sum of number and unit pairs: 2m3s is 120 + 3 = 123 seconds, and 1.5h is 5400. A
// lone 0 needs no unit but 10 does, so "10" is refused, and so is "1.s5", whose closing 5 has
// none. Bad text gives an empty optional.
TEST(SwiftConfig, Durations) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(swift::ParseDuration("0"), nanoseconds(0));
  EXPECT_EQ(swift::ParseDuration("250ms"), nanoseconds(250000000));
  EXPECT_EQ(swift::ParseDuration("1.5h"), nanoseconds(5400000000000));
  EXPECT_EQ(swift::ParseDuration("2m3s"), nanoseconds(123000000000));
  EXPECT_EQ(swift::ParseDuration("10us"), nanoseconds(10000));
  for (const char* bad : {"", "10", "s", "1x", "1.s5", "--1s"}) {
    EXPECT_FALSE(swift::ParseDuration(bad).has_value()) << bad;
  }
}

TEST(SwiftAuth, KeystoneCatalogGivesTheEndpointOfRegionAndInterface) {
  // The identity service comes first and also offers a public endpoint in r1, so a lookup that
  // ignored the service type would return the wrong address.
  const std::string v3 = R"({"token": {"catalog": [
    {"type": "identity", "endpoints": [{"interface": "public", "region": "r1", "url": "http://id"}]},
    {"type": "object-store", "endpoints": [
      {"interface": "internal", "region": "r1", "url": "http://r1-internal/v1/AUTH_p"},
      {"interface": "public", "region": "r1", "url": "http://r1-public/v1/AUTH_p"},
      {"interface": "public", "region": "r2", "url": "http://r2-public/v1/AUTH_p"}]}]}})";
  http::Headers h;
  // Version 3 hands out the token in this header, not in the JSON body.
  h.Add("X-Subject-Token", "v3-token");
  struct Case {
    std::string region, type;
    bool internal;
    std::string want;
  };
  // No region takes the first matching object-store endpoint, and no type means public. In the
  // last row the internal flag overrides the type publicURL, so r1 gives its internal address.
  for (const Case& c :
       std::vector<Case>{{"", "", false, "http://r1-public/v1/AUTH_p"},
                         {"r2", "", false, "http://r2-public/v1/AUTH_p"},
                         {"r1", "internal", false, "http://r1-internal/v1/AUTH_p"},
                         {"r1", "publicURL", true, "http://r1-internal/v1/AUTH_p"}}) {
    auth::SwiftAuthSettings s;
    s.version = 3;
    s.region = c.region;
    s.endpoint_type = c.type;
    s.internal = c.internal;
    auto session = auth::SwiftAuthAnswer(s, 201, h, v3);
    ASSERT_TRUE(session.ok()) << session.status().message();
    EXPECT_EQ(session->storage_url, c.want) << c.region << "/" << c.type;
    EXPECT_EQ(session->token, "v3-token");
  }
  auth::SwiftAuthSettings missing;
  missing.version = 3;
  missing.region = "r3";
  auto none = auth::SwiftAuthAnswer(missing, 201, h, v3);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.status().message(), HasSubstr("region 'r3'"));

  auth::SwiftAuthSettings v2;
  v2.version = 2;
  // Version 2 carries the token in the body, so the headers can be empty here, and one endpoint
  // entry lists its addresses under publicURL and internalURL.
  auto s2 = auth::SwiftAuthAnswer(v2, 200, {}, R"({"access": {"token": {"id": "v2-token"},
    "serviceCatalog": [{"type": "object-store", "endpoints": [
      {"region": "r1", "publicURL": "http://pub", "internalURL": "http://int"}]}]}})");
  ASSERT_TRUE(s2.ok()) << s2.status().message();
  EXPECT_EQ(s2->storage_url, "http://pub");
  EXPECT_EQ(s2->token, "v2-token");

  // A refused login is told by its HTTP status; the empty body is no valid JSON and must not turn
  // this into a parse error.
  auto refused = auth::SwiftAuthAnswer(v2, 401, {}, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().http_status(), 401);
}

// The settings are reused with a new auth_url each time and no version is set, so the end of the
// address picks the form: /v3, /v2.0 or /v1.0. Versions 2 and 3 append their token path and send
// JSON, while version 1 is a GET with the credentials in headers.
TEST(SwiftAuth, RequestsOfTheThreeVersions) {
  auth::SwiftAuthSettings s;
  s.auth_url = "https://keystone.test:5000/v3";
  s.user_name = "u";
  s.password = "p";
  s.user_domain_name = "d";
  s.tenant = "proj";
  auto v3 = auth::SwiftAuthRequest(s);
  ASSERT_TRUE(v3.ok());
  EXPECT_EQ(v3->Url(), "https://keystone.test:5000/v3/auth/tokens");
  // Only the user's domain is set, and it serves as the project's domain as well.
  EXPECT_THAT(v3->body, HasSubstr(R"("scope":{"project":{"domain":{"name":"d"},"name":"proj"}})"));
  EXPECT_THAT(v3->body, HasSubstr(R"("methods":["password"])"));

  s.auth_url = "http://keystone.test/v2.0";
  auto v2 = auth::SwiftAuthRequest(s);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->Url(), "http://keystone.test/v2.0/tokens");
  EXPECT_THAT(v2->body, HasSubstr(R"("tenantName":"proj")"));

  s.auth_url = "http://proxy.test/auth/v1.0";
  auto v1 = auth::SwiftAuthRequest(s);
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(v1->method, "GET");
  EXPECT_EQ(v1->headers.Get("X-Auth-User"), "u");
  EXPECT_EQ(v1->headers.Get("X-Auth-Key"), "p");
}

// A known status gets a fixed text, and for 404 the object flag chooses between Object and
// Container. What remains of the body once its HTML tags are dropped follows that text. 503 has no
// text of its own and becomes HTTP Error. 401 is kRemote, unlike 403, which is kPermissionDenied.
TEST(SwiftErrors, TheHttpStatusNamesTheKind) {
  using enum StatusCode;
  struct Case {
    int http;
    bool object;
    const char* body;
    std::string text;
    StatusCode kind;
  } cases[] = {
      {404, true, "<html><h1>Not Found</h1><p>The resource could not be found.</p></html>",
       "Object Not Found: Not Found The resource could not be found. (status code: 404)",
       kNotFound},
      {404, false, "", "Container Not Found (status code: 404)", kNotFound},
      {403, true, "", "Operation forbidden (status code: 403)", kPermissionDenied},
      {401, false, "", "Authorization Failed (status code: 401)", kRemote},
      // Swift's 409s are no "already exists".
      {409, false, "", "Container Not Empty (status code: 409)", kRemote},
      {503, true, "busy", "HTTP Error: busy (status code: 503)", kRemote},
  };
  for (const Case& c : cases) {
    Status st = swift::SwiftErrorStatus(c.http, c.body, c.object);
    EXPECT_EQ(st.message(), c.text);
    EXPECT_EQ(st.http_status(), c.http) << c.text;
    EXPECT_EQ(st.store_code(), "") << c.text;
    EXPECT_EQ(st.code(), c.kind) << c.text;
  }
}

TEST(SwiftStore, LifeSpanHeadersAndTheMissingMetadataFailure) {
  std::map<std::string, std::string> lifecycle = {{"week", "604800"}, {"keep", "0"}};
  // HEAD serves the container's metadata, with the life-span header just for the names in
  // lifecycle. Other requests get 201 and the MD5 of their own body as Etag, so the digest check
  // of an upload passes.
  auto s = ScriptedStore([&](const RecordedRequest& r) {
    http::Headers h;
    if (r.request.method == "HEAD") {
      for (const auto& [name, value] : lifecycle) {
        if (r.request.path.ends_with("/" + name)) h.Add("X-Container-Meta-Lifecycle", value);
      }
      return Reply(204, "", h);
    }
    h.Add("Etag", auth::Hex(auth::Md5(r.body)));
    return Reply(201, "", h);
  });
  // 7 days times 86400 seconds is the 604800 stored in the header.
  ASSERT_TRUE(s.store->CreateBucket("week-new", "p", 7).ok());
  EXPECT_EQ(s.fake->requests().back().request.headers.Get("X-Container-Meta-Lifecycle"), "604800");

  auto upload = [&](const std::string& bucket) {
    s.fake->clear();
    ChunkId c;
    c.BucketName = bucket;
    c.ChunkName = "a/b.mp4";
    StringReadStream r("data");
    return s.store->UploadChunk(c, r);
  };
  ASSERT_TRUE(upload("week").ok());
  EXPECT_EQ(s.fake->requests().back().request.headers.Get("X-Delete-After"), "604800");
  // Swift refuses X-Delete-After 0: a life span of 0 keeps the objects.
  ASSERT_TRUE(upload("keep").ok());
  EXPECT_FALSE(s.fake->requests().back().request.headers.Has("X-Delete-After"));

  // The name bare is not in lifecycle, so its HEAD succeeds without the header. The upload ends
  // there: the one recorded request is the HEAD, and no data has been sent.
  Status st = upload("bare");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "There is no 'X-Container-Meta-Lifecycle' header for bucket bare");
  ASSERT_EQ(s.fake->count(), 1u);
  EXPECT_EQ(s.fake->requests()[0].request.method, "HEAD");
  // The life span is read once per process.
  s.fake->clear();
  ASSERT_TRUE(upload("week").ok());
  // The first upload to week already read the header, so this one sends the PUT and no HEAD.
  EXPECT_EQ(s.fake->count(), 1u);
}

TEST(SwiftStore, UploadsAndDownloadsAreCheckedAgainstTheETag) {
  auto s = ScriptedStore([](const RecordedRequest& r) {
    http::Headers h;
    if (r.request.method == "HEAD") {
      // Without this header the upload would fail before its PUT and the digest would not be
      // reached.
      h.Add("X-Container-Meta-Lifecycle", "86400");
      return Reply(204, "", h);
    }
    // The digest of other bytes, so neither the uploaded "data" nor the downloaded "the bytes"
    // matches it.
    h.Add("Etag", auth::Hex(auth::Md5("something else")));
    return Reply(r.request.method == "PUT" ? 201 : 200, "the bytes", h);
  });
  ChunkId c;
  c.BucketName = "b";
  c.ChunkName = "x.bin";
  StringReadStream r("data");
  Status put = s.store->UploadChunk(c, r);
  ASSERT_FALSE(put.ok());
  EXPECT_THAT(put.message(), HasSubstr("not the MD5"));

  Result<Download> d = s.store->DownloadChunk("b", "x.bin");
  // Opening the download succeeds: the digest is known once the last byte has been read, so the
  // mismatch comes from reading the stream to its end.
  ASSERT_TRUE(d.ok());
  Result<std::string> bytes = ReadAll(*d->stream);
  ASSERT_FALSE(bytes.ok());
  EXPECT_THAT(bytes.status().message(), HasSubstr("is damaged"));
}

TEST(SwiftStore, BulkDeleteAnswersAreReadForTheirOutcome) {
  std::string answer;
  auto s = ScriptedStore([&](const RecordedRequest&) { return Reply(200, answer); });
  std::vector<std::string> keys = {"c/1", "c/2", "c/3"};
  auto rm = [&] {
    std::vector<ChunkId> chunks(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) chunks[i].ChunkName = keys[i];
    return s.store->Rm("b", chunks);
  };

  // One refused, one already gone: the call fails naming the refused one.
  answer = R"( {"Response Status": "400 Bad Request", "Response Body": "", "Number Deleted": 1,
      "Number Not Found": 1, "Errors": [["/b/c/2", "403 Forbidden"]]})";
  // 1 deleted, 1 not found and 1 error add up to the 3 keys, so the run was complete and the error
  // list decides. The path /b/c/2 is turned back into the key c/2.
  Status st = rm();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("c/2"));
  EXPECT_THAT(st.message(), ::testing::Not(HasSubstr("c/1")));
  const RecordedRequest sent = s.fake->requests().back();
  EXPECT_EQ(sent.request.method, "DELETE");
  EXPECT_EQ(sent.request.QueryString(), "bulk-delete=1");
  EXPECT_EQ(sent.body, "/b/c/1\n/b/c/2\n/b/c/3\n");
  EXPECT_EQ(sent.request.headers.Get("Content-Type"), "text/plain");

  answer = R"({"Response Status": "200 OK", "Response Body": "", "Number Deleted": 2,
      "Number Not Found": 1, "Errors": []})";
  // A key that was not found counts as success, so a repeated delete does not fail.
  EXPECT_TRUE(rm().ok());

  // A request that did not run through names no object: nothing counts as
  // deleted.
  answer =
      R"({"Response Status": "400 Bad Request", "Response Body": "Max delete failures exceeded",
      "Number Deleted": 0, "Number Not Found": 0, "Errors": []})";
  st = rm();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("Max delete failures exceeded"));
  answer = R"({"Response Status": "400 Bad Request", "Number Deleted": 1, "Number Not Found": 0,
      "Errors": [["/b/c/2", "409 Conflict"]]})";
  // 1 deleted and 1 error make 2 of 3, so the server stopped before the third key and the message
  // says how far it came.
  st = rm();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("stopped after 2 of 3"));
}

TEST(SwiftStore, ARefusedTokenIsRenewedOnceThroughTheCredentials) {
  int auths = 0;
  auto s = ScriptedStore(
      [&](const RecordedRequest& r) {
        if (r.request.path == "/auth/v1.0") {
          ++auths;
          http::Headers h;
          h.Add("X-Storage-Url", "http://swift.test/v1/AUTH_t");
          h.Add("X-Auth-Token", "fresh-" + std::to_string(auths));
          return Reply(200, "", h);
        }
        // Refuses the token tok that the store starts with, and would refuse a fresh-2 too, so the
        // listing succeeds after exactly one login.
        if (r.request.headers.Get("X-Auth-Token") != "fresh-1") return Reply(401);
        return Reply(200, "[]");
      },
      {{"ST_AUTH", "http://swift.test/auth/v1.0"}, {"ST_USER", "u"}, {"ST_KEY", "k"}});
  // Runs as a listing with tok, a 401, a login, and the listing again with fresh-1. The repeat
  // happens although max_attempts is 1, so it is not counted as a retry.
  Result<Names> buckets = s.store->ListBuckets("p");
  ASSERT_TRUE(buckets.ok()) << buckets.status().message();
  EXPECT_EQ(auths, 1);
  std::vector<std::string> tokens;
  for (const auto& r : s.fake->requests()) {
    if (r.request.path != "/auth/v1.0") tokens.push_back(*r.request.headers.Get("X-Auth-Token"));
  }
  EXPECT_THAT(tokens, ElementsAre("tok", "fresh-1"));
}

// Calls that wait for a login share its failure: behind a server that does
// not answer, each would otherwise make all its attempts again, one call
// after another, and the last would wait for all of them.
TEST(SwiftStore, CallsWaitingForAFailedLoginFailWithIt) {
  std::atomic<int> auths{0};
  auto fake = std::make_shared<FakeTransport>([&](const RecordedRequest&) {
    ++auths;
    // Keeps the login open long enough for the other threads to reach it; one that arrived after
    // the failure would log in anew and raise the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FakeReply r;
    r.failure = Status(StatusCode::kUnavailable, "GET http://swift.test/auth/v1.0: timed out");
    return r;
  });
  StoreOptions o;
  o.transport = fake;
  http::RetryPolicy once;
  once.max_attempts = 1;
  o.retry = once;
  auto store = newSWIFTImpl(
      testing::MapEnv(
          {{"ST_AUTH", "http://swift.test/auth/v1.0"}, {"ST_USER", "u"}, {"ST_KEY", "k"}}),
      o);
  ASSERT_TRUE(store.ok()) << store.status().message();
  std::vector<std::thread> threads;
  std::vector<Status> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is copied and each thread writes its own element of got, which is sized
    // beforehand, so no lock is needed.
    threads.emplace_back([&, i] { got[i] = (*store)->ListBuckets("p").status(); });
  }
  for (auto& t : threads) t.join();
  // The handler counts each request it gets, so 1 also shows that no listing was sent after the
  // failed login.
  EXPECT_EQ(auths.load(), 1);
  for (const Status& st : got) EXPECT_EQ(st.code(), StatusCode::kUnavailable) << st.message();
  // A call after the failure tries again.
  EXPECT_FALSE((*store)->ListBuckets("p").ok());
  // The failure is shared with the callers that waited and not kept: a later call makes its own
  // login.
  EXPECT_EQ(auths.load(), 2);
}

}  // namespace
}  // namespace vesk
