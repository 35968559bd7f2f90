/*
 * Checks percent-encoding, URL splitting and the text forms of a request against exact outputs.
 * Each encoding case is also decoded again, so the two directions must undo each other. The
 * request test holds Url(), which carries the whole query, against Describe(), which stops at the
 * path and so keeps signatures out of messages.
 */
#include <gtest/gtest.h>

#include "vesk/http/message.h"
#include "vesk/http/url.h"

namespace vesk::http {
namespace {

TEST(UriEncode, KeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string in;
    bool keep_slash;
    std::string out;
  } cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b+c=d&e", false, "a%20b%2Bc%3Dd%26e"},
      {"a/b/c", false, "a%2Fb%2Fc"},
      {"a/b c/", true, "a/b%20c/"},
      {"\xe1\x88\xb4", false, "%E1%88%B4"},
      {"100%", true, "100%25"},
      {"*()!'@,;:$", false, "%2A%28%29%21%27%40%2C%3B%3A%24"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.out) << c.in;
    EXPECT_EQ(UriDecode(c.out), c.in);
  }
  // The plus is replaced before or apart from the escapes, so the one decoded from %2B stays a
  // plus.
  EXPECT_EQ(UriDecode("a+b%2Bc", /*plus_as_space=*/true), "a b+c");
  EXPECT_EQ(UriDecode("a+b"), "a+b");
  // Broken escapes pass through unchanged: zz is not hexadecimal, and %4 lacks a digit.
  EXPECT_EQ(UriDecode("bad%zz%4"), "bad%zz%4");
}

TEST(ParseUrl, SplitsAndDropsDefaultPorts) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host, path;
  } cases[] = {
      {"http://127.0.0.1:5000", true, "http", "127.0.0.1:5000", ""},
      {"HTTPS://S3.Example.com:443/base/?x=1", true, "https", "s3.example.com", "/base/"},
      {"http://localhost:80/", true, "http", "localhost", "/"},
      {"https://host:8443", true, "https", "host:8443", ""},
      {"ftp://host", false, "", "", ""},
      {"host:9000", false, "", "", ""},
      {"http://user:pw@host", false, "", "", ""},
      {"http://host:port", false, "", "", ""},
      {"http://", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    // A rejected URL has no parts to compare.
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
}

TEST(Request, UrlAndDescriptionLeaveNoSecretOut) {
  Request r;
  r.method = "PUT";
  r.scheme = "https";
  r.host = "b.s3.amazonaws.com";
  r.path = "/a%20b";
  r.query = {{"partNumber", "1"}, {"X-Amz-Signature", "secret/sig"}, {"uploads", ""}};
  EXPECT_EQ(r.Url(),
            "https://b.s3.amazonaws.com/a%20b?partNumber=1&X-Amz-Signature=secret%2Fsig&uploads");
  EXPECT_EQ(r.Describe(), "PUT https://b.s3.amazonaws.com/a%20b");

  Headers h;
  h.Add("Content-Type", "a");
  h.Add("x-amz-meta", "1");
  // Names match without regard to case, so this replaces Content-Type and two fields remain, not
  // three.
  h.Set("content-type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "b");
  EXPECT_EQ(h.fields().size(), 2u);
  h.Remove("X-AMZ-META");
  EXPECT_FALSE(h.Has("x-amz-meta"));
}

}  // namespace
}  // namespace vesk::http
