// Signature V4 as a real S3 checks it: Ceph's RADOS Gateway verifies every
// request, so awkward keys, copy sources, ranges and listing queries that
// moto's checking server cannot judge (it rebuilds the canonical request
// from the decoded URL) are signed here as the gateway computes them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/s3_fixture.h"
#include "vesk/backends/s3/s3_client.h"
#include "vesk/base/clock.h"

namespace vesk {
namespace {

using ::testing::Contains;

std::unique_ptr<s3::S3Client> ClientOf(const testing::S3Server& server) {
  const EnvLookup env = testing::MapEnv(testing::S3Env(server));
  return std::make_unique<s3::S3Client>(s3::S3ConfigFromEnv(env), http::DefaultTransport(), env,
                                        SystemClock(), testing::QuickS3Retries());
}

TEST(S3SignaturesOnRgw, AwkwardKeysAndQueriesAreSignedAsTheServerChecksThem) {
  const testing::S3Server rgw = testing::Rgw();
  if (rgw.endpoint.empty()) GTEST_SKIP() << rgw.missing;
  auto client = ClientOf(rgw);
  const std::string bucket = testing::UniqueBucket("sigv4");
  ASSERT_TRUE(client->CreateBucket(bucket).ok());

  const std::vector<std::string> keys = {
      "cam42/01/240305/07/240305070809.mp4",
      "a b/c+d/e&f=g",
      "(x)@,;:$!*'",
      "\xc3\xbc"
      "ber/\xc3\x9f/\xe6\x97\xa5\xe6\x9c\xac",
      "percent%41%2F/tilde~/hash#/question?",
      "quote\"/less<more>/brace{}/pipe|/caret^/backslash\\",
      "double//slash/",
      "-_.~",
  };
  std::vector<std::string> all;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const std::string data = "bytes of " + key;
    StringReadStream body(data);
    Status put = client->PutObject(bucket, key, body, static_cast<int64_t>(data.size()),
                                   "application/octet-stream");
    ASSERT_TRUE(put.ok()) << put.message();

    auto head = client->HeadObject(bucket, key);
    ASSERT_TRUE(head.ok()) << head.status().message();
    EXPECT_EQ(head->size, static_cast<int64_t>(data.size()));

    // A signed Range header.
    auto got = client->GetObject(bucket, key, "bytes=1-4");
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->status, 206);
    EXPECT_EQ(*http::ReadBody(*got), data.substr(1, 4));

    // The key as a listing prefix and as a marker, and as a copy source.
    auto page = client->ListObjectsPage(bucket, key, "", 10);
    ASSERT_TRUE(page.ok()) << page.status().message();
    ASSERT_FALSE(page->objects.empty());
    EXPECT_EQ(page->objects.front().key, key);
    auto after = client->ListObjectsPage(bucket, "", key, 1000);
    ASSERT_TRUE(after.ok()) << after.status().message();
    for (const auto& o : after->objects) EXPECT_GT(o.key, key);

    auto copied = client->CopyObject(bucket, key + ".copy", bucket, key);
    ASSERT_TRUE(copied.ok()) << copied.status().message();
    EXPECT_EQ(*copied, head->etag);
    all.push_back(key);
    all.push_back(key + ".copy");
  }

  auto deleted = client->DeleteObjects(bucket, all);
  ASSERT_TRUE(deleted.ok()) << deleted.status().message();
  EXPECT_TRUE(deleted->errors.empty());
  for (const auto& k : all) EXPECT_THAT(deleted->deleted, Contains(k));
  auto left = client->ListObjectsPage(bucket, "", "");
  ASSERT_TRUE(left.ok()) << left.status().message();
  EXPECT_TRUE(left->objects.empty());

  // The same requests with a wrong secret or an unknown key are refused,
  // and the texts never show the secret.
  struct Case {
    std::string what;
    testing::S3Server server;
    std::string code;
  };
  testing::S3Server wrong_secret = rgw, unknown_key = rgw;
  wrong_secret.secret_key += "x";
  unknown_key.access_key = "VESKNOSUCHKEY0000000";
  for (const Case& c : {Case{"wrong secret", wrong_secret, "SignatureDoesNotMatch"},
                        Case{"unknown key", unknown_key, "InvalidAccessKeyId"}}) {
    SCOPED_TRACE(c.what);
    StringReadStream body("x");
    Status st = ClientOf(c.server)->PutObject(bucket, keys[1], body, 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.store_code(), c.code) << st.message();
    EXPECT_EQ(st.http_status(), 403);
    EXPECT_EQ(st.message().find(rgw.secret_key), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk
