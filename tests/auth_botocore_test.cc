// Our SigV4 signer against botocore's S3SigV4Auth over a table of awkward
// keys, queries and headers: both must write the same Authorization header.
// botocore encodes the keys and query values itself, so the path encoding
// is checked too.

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"
#include "vesk/auth/crypto.h"
#include "vesk/auth/sigv4.h"
#include "vesk/http/url.h"

namespace vesk::auth {
namespace {

// One request in undecoded form: key and query values are raw, and an empty key means a request on
// the bucket itself.
struct Case {
  std::string method;
  std::string scheme;
  std::string key;
  std::vector<http::QueryParam> query;
  std::vector<http::Header> headers;
  std::string body;
  // When true, the fixed unsigned-payload marker is signed in place of the body's hash, so the
  // body bytes do not affect the signature.
  bool unsigned_payload = false;
};

// Gives 23 cases: a GET and a PUT for each of the eight keys, then seven requests aimed at query
// and header rules.
std::vector<Case> Table() {
  // S3 keys are signed as they are: dot segments and double slashes must not be normalised, and a
  // literal "%41" must have its percent sign encoded again instead of being read as "A".
  const std::vector<std::string> keys = {
      "cam42/01/240305/07/240305070809.mp4",
      "a b/c+d/e&f=g",
      "(x)@,;:$!*'",
      "\xc3\xbc"
      "ber/\xc3\x9f/\xe6\x97\xa5\xe6\x9c\xac",
      "dots/../and/./slashes//here/",
      "percent%41%2F/tilde~/hash#/question?",
      "tab\there/quote\"/less<more>/brace{}/pipe|/caret^/backslash\\",
      "-_.~",
  };
  std::vector<Case> out;
  for (const auto& k : keys) {
    out.push_back({"GET", "http", k, {}, {}, ""});
    // The body ends in 0xff, which is not valid UTF-8; that cannot change the signature, because
    // this case is unsigned.
    out.push_back({"PUT",
                   "https",
                   k,
                   {},
                   {{"Content-Type", "application/octet-stream"}},
                   "payload \x01\xff",
                   true});
  }
  out.push_back(
      {"GET",
       "http",
       "",
       {{"prefix", "cam42/01/2403"}, {"marker", "cam42/01/a b+c&d=e"}, {"encoding-type", "url"}},
       {},
       ""});
  // Canonical order goes by encoded bytes, so upper case sorts first: A, Z, a, a, prefix. The
  // repeated name is then sorted by value, 1 before 2, although 2 is given first.
  out.push_back({"GET",
                 "http",
                 "",
                 {{"prefix", "\xc3\xbc/(x)*"}, {"Z", "1"}, {"a", "2"}, {"A", "3"}, {"a", "1"}},
                 {},
                 ""});
  // A parameter without a value is still signed with its equals sign, as "delete=".
  out.push_back({"POST",
                 "http",
                 "",
                 {{"delete", ""}},
                 {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, {"Content-Type", "application/xml"}},
                 "<Delete><Object><Key>a&amp;b</Key></Object></Delete>"});
  // The copy source is encoded here because header values are signed as given. The metadata value
  // tests trimming and the collapsing of inner spaces.
  out.push_back({"PUT",
                 "https",
                 "dst key",
                 {{"partNumber", "3"}, {"uploadId", "a+b/c=d"}},
                 {{"x-amz-copy-source", http::UriEncode("bucket/src key+1", true)},
                  {"X-Amz-Meta-Note", "  spaced    out  value "}},
                 ""});
  out.push_back({"POST", "http", "k", {{"uploads", ""}}, {}, ""});
  out.push_back({"DELETE", "http", "k", {{"uploadId", "~id~"}}, {}, ""});
  out.push_back({"HEAD", "http", "k", {}, {{"Range", "bytes=0-9"}}, ""});
  return out;
}

TEST(SigV4, MatchesBotocoreOnAwkwardRequests) {
  if (std::system("python3 -c 'import botocore' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with botocore is not available";
  }
  const std::string host = "127.0.0.1:9000";
  const std::string bucket = "my-bucket";
  // The same instant as the Unix time below. Change both together, or the two signers will use
  // different dates.
  const std::string time = "20240305T070809Z";
  const Time when = Time::FromUnix(1709622489);
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                          "token/with+odd=chars"};
  const auto cases = Table();

  nlohmann::json spec = {{"access_key", creds.access_key_id},
                         {"secret_key", creds.secret_access_key},
                         {"token", creds.session_token},
                         {"region", "eu-central-1"},
                         {"time", time},
                         {"cases", nlohmann::json::array()}};
  for (const auto& c : cases) {
    // Pairs go into arrays rather than an object, which would lose the order and merge repeated
    // names such as the two "a" parameters.
    nlohmann::json params = nlohmann::json::array();
    for (const auto& q : c.query) params.push_back({q.name, q.value});
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& h : c.headers) headers.push_back({h.name, h.value});
    spec["cases"].push_back({{"method", c.method},
                             {"scheme", c.scheme},
                             {"host", host},
                             {"bucket", bucket},
                             {"key", c.key},
                             {"params", params},
                             {"headers", headers},
                             {"body", c.body},
                             {"unsigned", c.unsigned_payload}});
  }
  testing::TempDir dir;
  {
    // Bodies hold bytes that are not UTF-8: botocore gets them as the
    // latin-1 reading, and we sign the same UTF-8 bytes it will encode.
    std::ofstream f(dir.Sub("spec.json"));
    // The replace handler keeps dump from throwing on bytes that are not UTF-8. The stream closes
    // at the end of this block, so the file is complete before the script reads it.
    f << spec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const std::string cmd =
      "python3 " VESK_SOURCE_DIR "/tests/tools/botocore_sigv4.py " + dir.Sub("spec.json");
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end first; closing earlier could cut off a script that is still
  // writing. A non-zero exit status shows whatever it printed.
  ASSERT_EQ(::pclose(p), 0) << out;
  const auto answers = nlohmann::json::parse(out);
  const auto sent = spec["cases"];
  // Answers are matched to cases by position, so the counts must agree before the loop indexes
  // both.
  ASSERT_EQ(answers.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " key=" + c.key);
    http::Request req;
    req.method = c.method;
    req.scheme = c.scheme;
    req.host = host;
    // An empty key gives "/my-bucket" with no trailing slash.
    req.path = "/" + bucket + (c.key.empty() ? "" : "/" + http::UriEncode(c.key, true));
    req.query = c.query;
    for (const auto& h : c.headers) req.headers.Add(h.name, h.value);
    // Sign exactly the bytes botocore signed (the JSON round trip may have
    // replaced invalid UTF-8).
    req.body = sent[i]["body"].get<std::string>();
    SigV4Params params{"eu-central-1", "s3", when};
    params.payload_hash =
        c.unsigned_payload ? std::string(kUnsignedPayload) : Hex(Sha256(req.body));
    SignV4(req, creds, params);
    // Compared ahead of the signature, so that a path encoding mismatch shows up as such and not
    // just as a different Authorization header.
    EXPECT_EQ(req.path, answers[i]["path"].get<std::string>());
    EXPECT_EQ(req.headers.Get("X-Amz-Content-SHA256"),
              answers[i]["content_sha256"].get<std::string>());
    EXPECT_EQ(req.headers.Get("Authorization"), answers[i]["authorization"].get<std::string>());
  }
}

}  // namespace
}  // namespace vesk::auth
