// The OSS header signature against the example of OSS's documentation
// ("Add a signature to the header": AccessKeyId 44CF9590006BF252F707,
// AccessKeySecret OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV) and the rules
// it gives for the canonical resource and the x-oss- headers.

#include "vesk/auth/oss_signer.h"

#include <gtest/gtest.h>

namespace vesk::auth {
namespace {

constexpr const char* kKeyId = "44CF9590006BF252F707";
constexpr const char* kSecret = "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV";

// The documented PUT of object "nelson" in bucket "oss-example".
http::Request DocumentedPut() {
  http::Request req;
  req.method = "PUT";
  req.host = "oss-example.oss-cn-hangzhou.aliyuncs.com";
  req.path = "/nelson";
  req.headers.Add("Content-MD5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=");
  req.headers.Add("Content-Type", "text/html");
  req.headers.Add("X-OSS-Meta-Author", "foo@bar.com");
  req.headers.Add("X-OSS-Magic", "abracadabra");
  return req;
}

TEST(OssSigner, DocumentedExample) {
  http::Request req = DocumentedPut();
  req.headers.Add("Date", "Thu, 17 Nov 2005 18:49:58 GMT");
  const std::string sts = OssStringToSign(req, OssCanonicalResource("oss-example", "nelson", {}));
  EXPECT_EQ(sts,
            "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\n"
            "Thu, 17 Nov 2005 18:49:58 GMT\nx-oss-magic:abracadabra\n"
            "x-oss-meta-author:foo@bar.com\n/oss-example/nelson");
  EXPECT_EQ(OssSignature(kSecret, sts), "26NBxoKdsyly4EDv6inkoDft/yA=");

  // The same through SignOss, which writes the Date from the time given.
  http::Request signed_req = DocumentedPut();
  SignOss(signed_req, {kKeyId, kSecret, ""}, "oss-example", "nelson", Time::FromUnix(1132253398));
  EXPECT_EQ(signed_req.headers.Get("Date"), "Thu, 17 Nov 2005 18:49:58 GMT");
  EXPECT_EQ(signed_req.headers.Get("Authorization"),
            std::string("OSS ") + kKeyId + ":26NBxoKdsyly4EDv6inkoDft/yA=");
  // Signing again (a retry) replaces the signature instead of adding one.
  SignOss(signed_req, {kKeyId, kSecret, ""}, "oss-example", "nelson", Time::FromUnix(1132253398));
  int authorizations = 0;
  for (const auto& h : signed_req.headers.fields()) authorizations += h.name == "Authorization";
  EXPECT_EQ(authorizations, 1);
}

TEST(OssSigner, DocumentedSignedUrlString) {
  // The documentation's signed-URL example signs the same way, with the
  // expiry time in the place of the date.
  EXPECT_EQ(OssSignature(kSecret, "GET\n\n\n1141889120\n/oss-example/oss-api.pdf"),
            "EwaNTn1erJGkimiJ9WmXgwnANLc=");
}

TEST(OssSigner, CanonicalResource) {
  struct Case {
    const char* bucket;
    const char* key;
    std::vector<http::QueryParam> query;
    const char* want;
  } cases[] = {
      {"", "", {{"max-keys", "1000"}, {"prefix", "p-oska-"}}, "/"},
      {"bkt", "", {{"encoding-type", "url"}, {"max-keys", "1000"}, {"prefix", "cam/01"}}, "/bkt/"},
      {"bkt", "", {{"delete", ""}}, "/bkt/?delete"},
      // The key is signed as it is, not URL-encoded.
      {"bkt", "a b/ü+%.mp4", {}, "/bkt/a b/ü+%.mp4"},
      {"bkt",
       "k",
       {{"uploadId", "U1"}, {"partNumber", "2"}, {"marker", "m"}},
       "/bkt/k?partNumber=2&uploadId=U1"},
      {"bkt",
       "k",
       {{"response-content-type", "text/plain"}, {"acl", ""}},
       "/bkt/k?acl&response-content-type=text/plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OssCanonicalResource(c.bucket, c.key, c.query), c.want) << c.want;
  }
}

TEST(OssSigner, HeadersDateAndToken) {
  http::Request req;
  req.method = "GET";
  req.headers.Add("x-oss-meta-b", " 2 ");
  req.headers.Add("X-Oss-Meta-A", "1");
  req.headers.Add("x-oss-meta-b", "3");
  req.headers.Add("X-Other", "not signed");
  req.headers.Add("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(OssStringToSign(req, "/"),
            "GET\n\n\nThu, 01 Jan 1970 00:00:00 GMT\nx-oss-meta-a:1\nx-oss-meta-b:2,3\n/");

  for (const auto& [unix, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
           {1709622489, "Tue, 05 Mar 2024 07:08:09 GMT"},
           {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
       }) {
    EXPECT_EQ(HttpDate(Time::FromUnix(unix)), want);
  }

  // A session token is signed as an x-oss- header.
  http::Request sts;
  SignOss(sts, {"id", "secret", "TOKEN"}, "bkt", "k", Time::FromUnix(0));
  EXPECT_EQ(sts.headers.Get("x-oss-security-token"), "TOKEN");
  EXPECT_EQ(OssStringToSign(sts, "/bkt/k"),
            "GET\n\n\nThu, 01 Jan 1970 00:00:00 GMT\nx-oss-security-token:TOKEN\n/bkt/k");
}

}  // namespace
}  // namespace vesk::auth
