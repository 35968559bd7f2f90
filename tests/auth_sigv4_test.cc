// AWS Signature Version 4 against AWS's published examples: the signing
// test suite (aws-sig-v4-test-suite, credentials AKIDEXAMPLE, 2015-08-30)
// and the four header-signing examples of the S3 API reference
// ("Authenticating Requests: Using the Authorization Header").

#include <gtest/gtest.h>

#include "vesk/auth/crypto.h"
#include "vesk/auth/sigv4.h"

namespace vesk::auth {
namespace {

std::string SignatureOf(const http::Request& req) {
  const std::string auth = req.headers.Get("Authorization").value_or("");
  const auto pos = auth.find("Signature=");
  return pos == std::string::npos ? "" : auth.substr(pos + 10);
}

struct SuiteCase {
  const char* name;
  const char* method;
  const char* path;  // as sent
  std::vector<http::QueryParam> query;
  std::vector<http::Header> headers;
  const char* token;
  const char* signed_headers;
  const char* signature;
};

TEST(SigV4, AwsSigningTestSuite) {
  const SuiteCase cases[] = {
      {"get-vanilla",
       "GET",
       "/",
       {},
       {},
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       "POST",
       "/",
       {},
       {},
       "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       {},
       "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved",
       "GET",
       "/",
       {{"-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"}},
       {},
       "",
       "host;x-amz-date",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query",
       "GET",
       "/",
       {{"\xe1\x88\xb4", "bar"}},
       {},
       "",
       "host;x-amz-date",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-unreserved",
       "GET",
       "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       {},
       {},
       "",
       "host;x-amz-date",
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-utf8",
       "GET",
       "/%E1%88%B4",
       {},
       {},
       "",
       "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-header-value-trim",
       "GET",
       "/",
       {},
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       "",
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"get-header-key-duplicate",
       "GET",
       "/",
       {},
       {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}},
       "",
       "host;my-header1;x-amz-date",
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"get-vanilla-with-session-token",
       "GET",
       "/",
       {},
       {},
       "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267",
       "host;x-amz-date;x-amz-security-token",
       "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    req.host = "example.amazonaws.com";
    req.path = c.path;
    req.query = c.query;
    req.headers.Add("Host", "example.amazonaws.com");
    for (const auto& h : c.headers) req.headers.Add(h.name, h.value);
    Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
    SigV4Params p;
    p.region = "us-east-1";
    p.service = "service";
    p.time = Time::FromUnix(1440938160);  // 2015-08-30T12:36:00Z
    p.content_sha256_header = false;
    SignV4(req, creds, p);
    EXPECT_EQ(req.headers.Get("X-Amz-Date"), "20150830T123600Z");
    EXPECT_EQ(req.headers.Get("Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                          "aws4_request, SignedHeaders=") +
                  c.signed_headers + ", Signature=" + c.signature);
  }
}

struct S3Case {
  const char* name;
  const char* method;
  const char* path;
  std::vector<http::QueryParam> query;
  std::vector<http::Header> headers;
  std::string body;
  const char* signature;
};

TEST(SigV4, S3ApiReferenceExamples) {
  const S3Case cases[] = {
      {"GET Object",
       "GET",
       "/test.txt",
       {},
       {{"Range", "bytes=0-9"}},
       "",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT Object",
       "PUT",
       "/test%24file.text",
       {},
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       "Welcome to Amazon S3.",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET Bucket Lifecycle",
       "GET",
       "/",
       {{"lifecycle", ""}},
       {},
       "",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"Get Bucket (List Objects)",
       "GET",
       "/",
       {{"max-keys", "2"}, {"prefix", "J"}},
       {},
       "",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    req.host = "examplebucket.s3.amazonaws.com";
    req.path = c.path;
    req.query = c.query;
    for (const auto& h : c.headers) req.headers.Add(h.name, h.value);
    req.body = c.body;
    SigV4Params p;
    p.region = "us-east-1";
    p.service = "s3";
    p.time = Time::FromUnix(1369353600);  // 2013-05-24T00:00:00Z
    p.payload_hash = Hex(Sha256(c.body));
    SignV4(req, {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""}, p);
    EXPECT_EQ(SignatureOf(req), c.signature);
    EXPECT_EQ(req.headers.Get("x-amz-content-sha256"), p.payload_hash);
  }

  // The canonical request of the first example, as the reference prints it.
  http::Request req;
  req.host = "examplebucket.s3.amazonaws.com";
  req.path = "/test.txt";
  req.headers.Add("Range", "bytes=0-9");
  req.headers.Add("x-amz-content-sha256", std::string(kEmptySha256));
  req.headers.Add("x-amz-date", "20130524T000000Z");
  EXPECT_EQ(
      CanonicalRequest(req, kEmptySha256),
      "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
      "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigV4, SigningAgainReplacesTheSignatureAndDropsAStaleToken) {
  http::Request req;
  req.host = "h";
  req.headers.Add("User-Agent", "vesk");
  SigV4Params p{"us-east-1", "s3", Time::FromUnix(1700000000)};
  SignV4(req, {"AK", "SK", "TOKEN"}, p);
  const auto first = req.headers.Get("Authorization");
  EXPECT_NE(first->find("x-amz-security-token"), std::string::npos);
  EXPECT_EQ(first->find("user-agent"), std::string::npos);
  SignV4(req, {"AK", "SK", ""}, p);
  EXPECT_FALSE(req.headers.Has("X-Amz-Security-Token"));
  EXPECT_EQ(req.headers.fields().size(), 4u);  // user-agent, date, sha256, authorization
  http::Request again;
  again.host = "h";
  again.headers.Add("User-Agent", "vesk");
  SignV4(again, {"AK", "SK", ""}, p);
  EXPECT_EQ(req.headers.Get("Authorization"), again.headers.Get("Authorization"));
}

}  // namespace
}  // namespace vesk::auth
