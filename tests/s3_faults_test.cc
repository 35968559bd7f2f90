// S3Impl when the server misbehaves, when the credentials are wrong, and
// with other addressing: clear errors. (A server that is gone or never
// answers is a case of the conformance suite.)

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/s3_fixture.h"
#include "vesk/http/url.h"

namespace vesk {
namespace {

using testing::FakeReply;

// Puts S3Impl in front of failing servers and checks the error text, the number of attempts and
// the time taken. The fixture tests install a fault that either answers in place of moto with
// Answer() or returns nullopt to let the request through, then count the recorded requests with
// Gets(). The endpoint tests use raw local sockets or their own store, and the signature test
// needs a moto that checks credentials, named by environment variables. Faults stay installed
// until the next set_fault, and the record of requests has to be cleared before each count.
FakeReply Answer(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Only GET requests are counted, so the upload that prepares an object does not disturb the number
// of download attempts. The comparison adds 1 or 0 for each request.
int Gets(const testing::FaultTransport& t) {
  int n = 0;
  for (const auto& s : t.sent()) n += s.method == "GET";
  return n;
}

using S3Faults = testing::S3ServerTest;
VESK_ON_S3_SERVERS(S3Faults);

TEST_P(S3Faults, ServerErrorsAreRetriedPermanentOnesAreNot) {
  ASSERT_TRUE(Put("k", "data").ok());

  int failures_left = 1;
  fault_->set_fault([&](const http::Request& r) -> std::optional<FakeReply> {
    if (r.method != "GET" || failures_left == 0) return std::nullopt;
    --failures_left;
    return Answer(500,
                  "<Error><Code>InternalError</Code><Message>We encountered an internal "
                  "error. Please try again.</Message></Error>");
  });
  fault_->clear();
  EXPECT_EQ(Get("k"), "data");
  EXPECT_EQ(Gets(*fault_), 2);

  fault_->set_fault([](const http::Request&) -> std::optional<FakeReply> {
    return Answer(403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
  });
  fault_->clear();
  EXPECT_EQ(Get("k"), "AccessDenied: Access Denied (status code: 403)");
  EXPECT_EQ(Gets(*fault_), 1);

  // A burst of 503s longer than the attempts: the last answer, unchanged.
  fault_->set_fault([](const http::Request&) -> std::optional<FakeReply> {
    return Answer(503,
                  "<Error><Code>SlowDown</Code><Message>Please reduce your request rate."
                  "</Message></Error>");
  });
  fault_->clear();
  EXPECT_EQ(Get("k"), "SlowDown: Please reduce your request rate. (status code: 503)");
  EXPECT_EQ(Gets(*fault_), 3);

  // Bodies S3 would never send: malformed, cut short, not XML.
  for (const char* body :
       {"<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a</Ke",
        "<ListBucketResult><Contents><Key>a</Key><LastModified>yesterday</LastModified>"
        "</Contents></ListBucketResult>",
        "{\"json\": true}"}) {
    fault_->set_fault(
        [&](const http::Request&) -> std::optional<FakeReply> { return Answer(200, body); });
    auto r = store_->ListObjects(bucket_, "*", 0, 0);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_NE(r.status().message().find("XML answer"), std::string::npos) << r.status().message();
  }
}

// Servers that check signatures: moto's checking server (its check is
// itself wrong for some keys and queries, so only plain ones are used here;
// tests/s3_signatures_test.cc signs awkward ones for the RADOS Gateway) and the
// gateway.
class S3Signatures : public ::testing::TestWithParam<testing::S3Server> {};
VESK_ON_CHECKING_S3_SERVERS(S3Signatures);

TEST_P(S3Signatures, CheckedByTheServer) {
  const testing::S3Server server = GetParam();
  if (server.endpoint.empty()) GTEST_SKIP() << server.missing;
  const std::string secret = server.secret_key;
  auto env = testing::S3Env(server);
  StoreOptions opts;
  opts.retry = testing::QuickS3Retries();
  auto made = newS3Impl(testing::MapEnv(env), opts);
  ASSERT_TRUE(made.ok());
  S3Impl* store = made->get();
  const std::string bucket = testing::UniqueBucket("signed");
  ASSERT_TRUE(store->CreateBucket(bucket, "", testing::kFixtureBucketDays).ok());
  ChunkId c;
  c.BucketName = bucket;
  c.ChunkName = "plainkey.mp4";
  StringReadStream body("signed bytes");
  ASSERT_TRUE(store->UploadChunk(c, body).ok());
  auto d = store->DownloadChunk(bucket, "plainkey.mp4");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(*ReadAll(*d->stream), "signed bytes");
  auto names = store->ListObjects(bucket, "plain*", 0, 0);
  ASSERT_TRUE(names.ok()) << names.status().message();
  EXPECT_EQ(*names, Names{"plainkey.mp4"});

  env["AWS_SECRET_ACCESS_KEY"] = secret + "x";
  auto wrong = newS3Impl(testing::MapEnv(env), opts);
  ASSERT_TRUE(wrong.ok());
  auto r = (*wrong)->DownloadChunk(bucket, "plainkey.mp4");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().store_code(), "SignatureDoesNotMatch") << r.status().message();
  EXPECT_EQ(r.status().http_status(), 403);
  EXPECT_EQ(r.status().code(), StatusCode::kPermissionDenied);
  EXPECT_EQ(r.status().message().find(secret), std::string::npos);

  env["AWS_ACCESS_KEY_ID"] = "AKIANOSUCHKEY0000000";
  auto unknown = newS3Impl(testing::MapEnv(env), opts);
  ASSERT_TRUE(unknown.ok());
  auto u = (*unknown)->ListBuckets("");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.status().http_status(), 403) << u.status().message();
}

// On moto only: the gateway is set up without a DNS name of its own, which
// virtual-hosted addressing needs.
TEST(S3Endpoints, VirtualHostedAddressingOnLoopback) {
  VESK_REQUIRE_MOTO();
  // libcurl resolves every *.localhost name to loopback itself.
  auto url = http::ParseUrl(moto_endpoint);
  ASSERT_TRUE(url.has_value());
  s3::S3Config cfg;
  cfg.scheme = "http";
  cfg.host = "localhost" + url->host.substr(url->host.find(':'));
  auto transport = std::make_shared<testing::FaultTransport>(http::DefaultTransport());
  auto env = testing::MapEnv(testing::MotoEnv(moto_endpoint));
  S3Impl store(std::make_unique<s3::S3Client>(cfg, transport, env, SystemClock(),
                                              testing::QuickS3Retries()));
  const std::string bucket = testing::UniqueBucket("vhost");
  ASSERT_TRUE(store.CreateBucket(bucket, "", 1).ok());
  ChunkId c;
  c.BucketName = bucket;
  c.ChunkName = "dir/obj";
  StringReadStream body("hosted");
  ASSERT_TRUE(store.UploadChunk(c, body).ok());
  auto names = store.ListObjects(bucket, "dir/*", 0, 0);
  ASSERT_TRUE(names.ok()) << names.status().message();
  EXPECT_EQ(*names, Names{"dir/obj"});
  // The calls above could also succeed with the bucket in the path, so the recorded paths are what
  // proves the addressing: the upload must go to a path without the bucket name.
  for (const auto& s : transport->sent()) {
    if (s.path != "/") {
      EXPECT_EQ(s.path.find(bucket), std::string::npos) << s.path;
    }
  }
}

}  // namespace
}  // namespace vesk
