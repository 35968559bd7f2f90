// The S3 REST client over a fake transport: addressing, signing inputs,
// error decoding, retries, paging and bad answers.

#include "vesk/backends/s3/s3_client.h"

#include <gtest/gtest.h>

#include "testing/fake_transport.h"
#include "testing/manual_clock.h"
#include "testing/map_env.h"
#include "vesk/auth/crypto.h"

namespace vesk::s3 {
namespace {

using testing::FakeReply;
using testing::FakeTransport;
using testing::MapEnv;
using testing::RecordedRequest;

// Unless moved, this clock stands at 2024-03-05 07:08:09 UTC, the instant the signing test expects
// as 20240305T070809Z. Real time would change the date header from run to run.
const testing::ManualClock kClock;

const std::map<std::string, std::string> kCreds = {{"AWS_ACCESS_KEY_ID", "AK"},
                                                   {"AWS_SECRET_ACCESS_KEY", "SECRETKEY"}};

// Only the sleep is replaced, so retries cost no time while the attempts counted below are still
// those of DefaultS3RetryPolicy.
http::RetryPolicy FastRetries() {
  http::RetryPolicy p = DefaultS3RetryPolicy();
  p.sleep = [](std::chrono::milliseconds) {};
  return p;
}

// Requests end in the fake transport, so nothing is contacted even for amazonaws.com names. The
// test keeps its own pointer to the transport and can read the recorded requests after a temporary
// client is gone.
std::unique_ptr<S3Client> Client(std::shared_ptr<FakeTransport> t,
                                 std::map<std::string, std::string> env = {}) {
  // insert leaves keys that are already present alone, so a test that passes its own credentials
  // keeps them.
  env.insert(kCreds.begin(), kCreds.end());
  auto e = MapEnv(env);
  return std::make_unique<S3Client>(S3ConfigFromEnv(e), t, e, kClock, FastRetries());
}

FakeReply Xml(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(S3Config, EndpointAndAddressingFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;  // of GetObject("my-bucket", "a b/c")
  } cases[] = {
      {{}, "https://my-bucket.s3.us-east-1.amazonaws.com/a%20b/c"},
      {{{"STORAGE_MEDIA_S3_REGION", "eu-west-3"}},
       "https://my-bucket.s3.eu-west-3.amazonaws.com/a%20b/c"},
      {{{"STORAGE_MEDIA_S3_REGION", "cn-north-1"}},
       "https://my-bucket.s3.cn-north-1.amazonaws.com.cn/a%20b/c"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:9000"}}, "http://127.0.0.1:9000/my-bucket/a%20b/c"},
      {{{"AWS_ENDPOINT_URL", "http://other:1"},
        {"AWS_ENDPOINT_URL_S3", "https://s3.local:443/base/"}},
       "https://s3.local/base/my-bucket/a%20b/c"},
      {{{"AWS_ENDPOINT_URL_S3", "http://x:1"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "https://my-bucket.s3.us-east-1.amazonaws.com/a%20b/c"},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTransport>([](const RecordedRequest&) { return Xml("x"); });
    auto r = Client(t, c.env)->GetObject("my-bucket", "a b/c");
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(t->requests().at(0).url, c.url);
  }
  // A bucket with dots cannot be a host name under a wildcard certificate.
  auto t = std::make_shared<FakeTransport>([](const RecordedRequest&) { return Xml("x"); });
  ASSERT_TRUE(Client(t)->GetObject("my.bucket", "k").ok());
  EXPECT_EQ(t->requests().at(0).url, "https://s3.us-east-1.amazonaws.com/my.bucket/k");

  // The first endpoint has no scheme, and the slashes in the second region would end the host name
  // early. Building the client reports neither; the first call does, before anything is sent.
  for (auto bad : std::vector<std::map<std::string, std::string>>{
           {{"AWS_ENDPOINT_URL_S3", "127.0.0.1:9000"}},
           {{"STORAGE_MEDIA_S3_REGION", "us-east-1/../x"}}}) {
    auto t2 = std::make_shared<FakeTransport>([](const RecordedRequest&) { return Xml("x"); });
    auto r = Client(t2, bad)->GetObject("b", "k");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument) << r.status().message();
    EXPECT_EQ(t2->count(), 0u);
  }
}

TEST(S3Client, SignsEveryRequestWithoutLeakingTheSecret) {
  auto t = std::make_shared<FakeTransport>([](const RecordedRequest&) { return Xml("ok"); });
  // The http scheme matters here: it makes PutObject hash the body and sign that hash, which the
  // TLS client further down does not do.
  auto c = Client(t, {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}});
  StringReadStream body("hello");
  ASSERT_TRUE(c->PutObject("b", "k", body, 5).ok());
  const auto req = t->requests().at(0).request;
  EXPECT_EQ(req.headers.Get("x-amz-content-sha256"), auth::Hex(auth::Sha256("hello")));
  EXPECT_EQ(req.headers.Get("x-amz-date"), "20240305T070809Z");
  const auto authz = req.headers.Get("Authorization").value_or("");
  // With position 0, rfind can match only at the start, so this is a prefix test. The credential
  // scope repeats the day of x-amz-date, followed by the region and the service.
  EXPECT_EQ(authz.rfind("AWS4-HMAC-SHA256 Credential=AK/20240305/us-east-1/s3/aws4_request, ", 0),
            0u)
      << authz;
  EXPECT_EQ(authz.find("SECRETKEY"), std::string::npos);
  EXPECT_EQ(t->requests().at(0).body, "hello");

  // Streamed bodies over TLS go unsigned rather than being read twice.
  auto tls = Client(t);
  // The first upload left the stream at its end; without this the second would have no bytes to
  // send where five are announced.
  ASSERT_TRUE(body.Rewind().ok());
  ASSERT_TRUE(tls->PutObject("b", "k", body, 5).ok());
  EXPECT_EQ(t->requests().at(1).request.headers.Get("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
}

// Client is not used because it would add the secret key. The empty key id counts as not set, and
// the file path does not exist, so that credentials on the machine running the test are not picked
// up.
TEST(S3Client, NoCredentialsFailBeforeSending) {
  auto t = std::make_shared<FakeTransport>([](const RecordedRequest&) { return Xml("x"); });
  auto e = MapEnv({{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
  S3Client c(S3ConfigFromEnv(e), t, e, kClock, FastRetries());
  auto r = c.ListBuckets();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("no AWS credentials"), std::string::npos);
  EXPECT_EQ(t->count(), 0u);
}

TEST(S3Client, FailedAnswersBecomeOneStatus) {
  using enum StatusCode;
  // text is the whole message: code, message, HTTP status and, if the answer names one, the
  // request id. Without an error document the code is made from the HTTP status. A server's
  // InvalidArgument becomes kRemote; kInvalidArgument is what the configuration test gets for a
  // request that was never sent.
  struct Case {
    FakeReply reply;
    std::string text;
    int http;
    std::string code;
    StatusCode kind;
  } cases[] = {
      {Xml("<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does "
           "not "
           "exist.</Message><Key>k</Key><RequestId>R1</RequestId></Error>",
           404),
       "NoSuchKey: The specified key does not exist. (status code: 404, request id: R1)", 404,
       "NoSuchKey", kNotFound},
      {Xml("<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not "
           "exist</Message></Error>",
           404),
       "NoSuchBucket: The specified bucket does not exist (status code: 404)", 404, "NoSuchBucket",
       kNotFound},
      // HEAD answers have no body.
      {Xml("", 404), "NotFound (status code: 404)", 404, "NotFound", kNotFound},
      {Xml("", 403), "Forbidden (status code: 403)", 403, "Forbidden", kPermissionDenied},
      {Xml("<html><body>Internal Server Error</body></html>", 500),
       "InternalServerError (status code: 500)", 500, "InternalServerError", kRemote},
      {Xml("<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", 403),
       "AccessDenied: Access Denied (status code: 403)", 403, "AccessDenied", kPermissionDenied},
      // Ceph's RADOS Gateway leaves the message empty or repeats the code:
      // the code's meaning stands in for it.
      {Xml("<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message></Message>"
           "<RequestId>tx1</RequestId><HostId>h</HostId></Error>",
           404),
       "NoSuchKey: The specified key does not exist. (status code: 404, request id: tx1)", 404,
       "NoSuchKey", kNotFound},
      {Xml("<Error><Code>AccessDenied</Code><Message>AccessDenied</Message></Error>", 403),
       "AccessDenied: Access Denied (status code: 403)", 403, "AccessDenied", kPermissionDenied},
      {Xml("<Error><Code>InvalidArgument</Code><Message/></Error>", 400),
       "InvalidArgument: Invalid Argument (status code: 400)", 400, "InvalidArgument", kRemote},
      // Of the 409s only the taken bucket names say "already exists".
      {Xml("<Error><Code>BucketAlreadyOwnedByYou</Code></Error>", 409),
       "BucketAlreadyOwnedByYou: The bucket you tried to create already exists, and you own it. "
       "(status code: 409)",
       409, "BucketAlreadyOwnedByYou", kAlreadyExists},
      {Xml("<Error><Code>BucketAlreadyExists</Code><Message>taken</Message></Error>", 409),
       "BucketAlreadyExists: taken (status code: 409)", 409, "BucketAlreadyExists",
       kAlreadyExists},
      {Xml("<Error><Code>BucketNotEmpty</Code><Message>not empty</Message></Error>", 409),
       "BucketNotEmpty: not empty (status code: 409)", 409, "BucketNotEmpty", kRemote},
      // A code nobody documents: the HTTP status's reason phrase.
      {Xml("<Error><Code>ZoneGroupMismatch</Code></Error>", 409),
       "ZoneGroupMismatch: Conflict (status code: 409)", 409, "ZoneGroupMismatch", kRemote},
      {Xml("<Error><Code>ZoneGroupMismatch</Code></Error>", 499),
       "ZoneGroupMismatch (status code: 499)", 499, "ZoneGroupMismatch", kRemote},
  };
  for (const auto& c : cases) {
    // Each attempt gets the same answer, so a case that is retried, such as the 500, still ends in
    // this reply. The exact comparison below also shows that retrying adds nothing to the message.
    auto t = std::make_shared<FakeTransport>([&](const RecordedRequest&) { return c.reply; });
    auto r = Client(t)->GetObject("b", "k");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.text);
    EXPECT_EQ(r.status().http_status(), c.http);
    EXPECT_EQ(r.status().store_code(), c.code);
    EXPECT_EQ(r.status().code(), c.kind) << c.text;
  }
}

TEST(S3Client, RetriesTransientFailuresOnly) {
  int calls = 0;
  auto t = std::make_shared<FakeTransport>([&](const RecordedRequest&) {
    return ++calls == 1
               ? Xml("<Error><Code>InternalError</Code><Message>try again</Message></Error>", 500)
               : Xml("<ListAllMyBucketsResult><Buckets><Bucket><Name>a</Name></Bucket>"
                     "</Buckets></ListAllMyBucketsResult>");
  });
  auto names = Client(t)->ListBuckets();
  ASSERT_TRUE(names.ok()) << names.status().message();
  EXPECT_EQ(*names, std::vector<std::string>{"a"});
  EXPECT_EQ(t->count(), 2u);

  auto denied = std::make_shared<FakeTransport>([](const RecordedRequest&) {
    return Xml(
        "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we "
        "calculated does not match</Message></Error>",
        403);
  });
  EXPECT_EQ(Client(denied)->ListBuckets().status().store_code(), "SignatureDoesNotMatch");
  EXPECT_EQ(denied->count(), 1u);

  // A streamed body is sent again from its start.
  calls = 0;
  auto flaky = std::make_shared<FakeTransport>([&](const RecordedRequest& r) {
    // Checked on both attempts: a client that did not rewind the stream would send an empty second
    // body.
    EXPECT_EQ(r.body, "payload");
    FakeReply f;
    // failure means that no answer arrived at all, unlike a 500, which is an answer. The second
    // call succeeds with the default reply.
    if (++calls == 1) f.failure = Status(StatusCode::kUnavailable, "connection reset");
    return f;
  });
  StringReadStream body("payload");
  EXPECT_TRUE(Client(flaky)->PutObject("b", "k", body, 7).ok());
  EXPECT_EQ(flaky->count(), 2u);

  // An error inside a "200 OK" (copies, completions) is an error, retried
  // like any other.
  calls = 0;
  // S3 may send whitespace to keep a long completion's connection open after the 200 has gone out,
  // so the blank lines before the error must be accepted. Two errors and a result need a policy of
  // at least three attempts.
  auto late = std::make_shared<FakeTransport>([&](const RecordedRequest&) {
    return ++calls < 3 ? Xml("\n\n<Error><Code>InternalError</Code><Message>We encountered an "
                             "internal error.</Message></Error>")
                       : Xml("<CompleteMultipartUploadResult><ETag>\"e\"</ETag>"
                             "</CompleteMultipartUploadResult>");
  });
  auto etag = Client(late)->CompleteMultipartUpload("b", "k", "id", {{1, "\"p\""}});
  ASSERT_TRUE(etag.ok());
  EXPECT_EQ(*etag, "\"e\"");
  EXPECT_EQ(late->count(), 3u);
}

// Keys are written as they are, so callers pass them already escaped. encoded only adds the
// element that tells the client to decode them; it encodes nothing itself.
std::string Page(const std::vector<std::string>& keys, bool truncated, bool encoded = false) {
  std::string out = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  if (encoded) out += "<EncodingType>url</EncodingType>";
  out += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
  for (const auto& k : keys) {
    out += "<Contents><Key>" + k +
           "</Key><LastModified>2024-03-05T07:08:09.500Z</LastModified>"
           "<ETag>&quot;e&quot;</ETag><Size>12</Size></Contents>";
  }
  return out + "</ListBucketResult>";
}

// The fake server picks the page by marker: none gives a+b and c d, url-encoded; c d gives e;
// anything else gives f, the last page. Four keys in three requests therefore need the decoded
// last key as marker. A client that sent c%20d would jump straight to f and see three keys.
TEST(S3Client, PagesWithTheLastKeyAsMarkerAndStopsWhenAsked) {
  auto t = std::make_shared<FakeTransport>([](const RecordedRequest& r) {
    std::string marker;
    for (const auto& q : r.request.query) {
      if (q.name == "marker") marker = q.value;
    }
    if (marker.empty()) return Xml(Page({"a%2Bb", "c%20d"}, true, true));
    if (marker == "c d") return Xml(Page({"e"}, true));
    return Xml(Page({"f"}, false));
  });
  auto c = Client(t);
  std::vector<ObjectInfo> seen;
  ASSERT_TRUE(c->ListObjects("b", "p/", [&](const ObjectInfo& o) {
                 seen.push_back(o);
                 return Visit::kContinue;
               }).ok());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].key, "a+b");
  EXPECT_EQ(seen[1].key, "c d");
  EXPECT_EQ(seen[3].key, "f");
  EXPECT_EQ(seen[0].size, 12);
  EXPECT_EQ(seen[0].etag, "\"e\"");
  EXPECT_EQ(seen[0].last_modified, Time::FromUnix(1709622489, 500000000));
  EXPECT_EQ(t->count(), 3u);

  t->clear();
  int visits = 0;
  ASSERT_TRUE(c->ListObjects("b", "", [&](const ObjectInfo&) {
                 ++visits;
                 // Stopping is a success. The page holds a second key and announces more, yet that
                 // key is not visited and the next page is not fetched.
                 return Visit::kStop;
               }).ok());
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(t->count(), 1u);
}

TEST(S3Client, BadListingAnswersAreClearErrors) {
  // The cut at 120 characters falls right after the closing tag of key a: 66 for the root element,
  // 32 for IsTruncated, 22 for the start of the entry. The text is well formed up to there, but
  // Contents and the root stay open.
  struct Case {
    std::string body;
    std::string says;
  } cases[] = {
      {Page({"a", "b"}, false).substr(0, 120), "malformed XML answer"},
      {"not xml at all", "malformed XML answer"},
      {"<ListAllMyBucketsResult/>", "unexpected XML answer: root element <ListAllMyBucketsResult>"},
      {Page({}, true), "truncated but does not move"},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTransport>([&](const RecordedRequest&) { return Xml(c.body); });
    // A truncated page without keys leaves no new marker, so asking again would fetch the same
    // page without end. The visitor never stops the listing, so the error has to come from the
    // listing itself.
    Status s = Client(t)->ListObjects("b", "", [](const ObjectInfo&) { return Visit::kContinue; });
    ASSERT_FALSE(s.ok()) << c.body;
    EXPECT_NE(s.message().find(c.says), std::string::npos) << s.message();
  }
}

// One key of three is refused and the result is still ok: the status speaks for the request, so
// callers must look at errors as well.
TEST(S3Client, DeleteObjectsSendsEscapedKeysWithChecksum) {
  auto t = std::make_shared<FakeTransport>([](const RecordedRequest&) {
    return Xml(
        "<DeleteResult><Deleted><Key>a&amp;b</Key></Deleted><Error><Key>c</Key><Code>"
        "AccessDenied</Code><Message>no</Message></Error><Deleted><Key>d</Key></Deleted>"
        "</DeleteResult>");
  });
  auto r = Client(t)->DeleteObjects("b", {"a&b", "c", "d"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->deleted, (std::vector<std::string>{"a&b", "d"}));
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].code, "AccessDenied");
  // There is no status code in this text, unlike that of a failed request, because the request
  // itself was answered with 200.
  EXPECT_EQ(r->errors[0].reason, "AccessDenied: no");
  const auto rec = t->requests().at(0);
  EXPECT_EQ(rec.request.method, "POST");
  EXPECT_NE(rec.body.find("<Key>a&amp;b</Key>"), std::string::npos);
  // In quiet mode the server names only the keys it could not delete, and deleted would come back
  // empty.
  EXPECT_EQ(rec.body.find("<Quiet>"), std::string::npos);
  // The checksum covers the body exactly as sent, so it has to be taken after the keys are
  // escaped.
  EXPECT_EQ(rec.request.headers.Get("Content-MD5"), auth::Base64(auth::Md5(rec.body)));
}

// The header holds bucket, slash and key, percent-encoded except for the slashes. In cam 1/a+b%c
// the space becomes %20, the plus %2B and the percent sign %25; left bare, the last would read as
// the start of an escape.
TEST(S3Client, CopySourceIsEncoded) {
  auto t = std::make_shared<FakeTransport>([](const RecordedRequest&) {
    return Xml("<CopyPartResult><ETag>\"x\"</ETag></CopyPartResult>");
  });
  auto etag = Client(t)->UploadPartCopy("b", "dst", "up", 2, "b", "cam 1/a+b%c");
  ASSERT_TRUE(etag.ok());
  const auto req = t->requests().at(0).request;
  EXPECT_EQ(req.headers.Get("x-amz-copy-source"), "b/cam%201/a%2Bb%25c");
  EXPECT_EQ(req.QueryString(), "partNumber=2&uploadId=up");
}

// Refused keys keep their code, and their reason says what it means when
// the server's message does not (the RADOS Gateway repeats the code).
TEST(S3Client, RefusedKeysSayWhyWhateverTheServerWrites) {
  // A known code lends its meaning when the message is empty, absent or a copy of the code. An
  // unknown one stands alone, since the 200 around it offers no reason phrase for the failure, and
  // a message without a code is used by itself.
  struct Case {
    std::string error;
    std::string reason;
  } cases[] = {
      {"<Code>AccessDenied</Code><Message>AccessDenied</Message>", "AccessDenied: Access Denied"},
      {"<Code>AccessDenied</Code><Message></Message>", "AccessDenied: Access Denied"},
      {"<Code>InternalError</Code>",
       "InternalError: We encountered an internal error. Please "
       "try again."},
      {"<Code>RgwOnly</Code>", "RgwOnly"},
      {"<Message>refused</Message>", "refused"},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTransport>([&](const RecordedRequest&) {
      return Xml("<DeleteResult><Error><Key>k</Key>" + c.error + "</Error></DeleteResult>");
    });
    auto r = Client(t)->DeleteObjects("b", {"k"});
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(r->errors[0].reason, c.reason) << c.error;
  }
}

// Entity tags come out quoted as AWS sends them, whether the server quotes
// them or not (the RADOS Gateway's copy results do not); a completion whose
// answer names no tag (the gateway's empty <ETag/>) is a completion.
TEST(S3Client, EntityTagsOfCopiesAndCompletions) {
  struct Case {
    std::string answer;
    std::string etag;  // "" with failure set: refused
    bool failure = false;
  } copies[] = {
      {"<CopyPartResult><ETag>\"ab\"</ETag></CopyPartResult>", "\"ab\""},
      {"<CopyPartResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LastModified>"
       "2027-01-01T18:05:16.000Z</LastModified><ETag>69a41dff</ETag></CopyPartResult>",
       "\"69a41dff\""},
      {"<CopyObjectResult><ETag>cd</ETag></CopyObjectResult>", "\"cd\""},
      {"<CopyPartResult><ETag></ETag></CopyPartResult>", "", true},
      {"<CopyPartResult/>", "", true},
  };
  // A copy without a tag has to fail: the part list of CompleteMultipartUpload needs the tag, and
  // an empty one would cause trouble there, far from its origin.
  for (const auto& c : copies) {
    auto t = std::make_shared<FakeTransport>([&](const RecordedRequest&) { return Xml(c.answer); });
    auto etag = Client(t)->UploadPartCopy("b", "dst", "up", 1, "b", "src");
    ASSERT_EQ(etag.ok(), !c.failure) << c.answer;
    if (etag.ok()) {
      EXPECT_EQ(*etag, c.etag) << c.answer;
    }
  }
  // Here a missing tag is no failure, and even an empty body under 200 passes with an empty tag.
  // An error document under the same 200 is still refused.
  const Case completions[] = {
      {"<CompleteMultipartUploadResult><ETag>\"e-2\"</ETag></CompleteMultipartUploadResult>",
       "\"e-2\""},
      {"<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
       "<Location>http://127.0.0.1/b/k</Location><Bucket>b</Bucket><Key>k</Key><ETag></ETag>"
       "</CompleteMultipartUploadResult>",
       ""},
      {"", ""},
      {"<Error><Code>InvalidPart</Code><Message>gone</Message></Error>", "", true},
  };
  for (const auto& c : completions) {
    auto t = std::make_shared<FakeTransport>([&](const RecordedRequest&) { return Xml(c.answer); });
    auto etag = Client(t)->CompleteMultipartUpload("b", "k", "up", {{1, "\"p\""}});
    ASSERT_EQ(etag.ok(), !c.failure) << c.answer;
    if (etag.ok()) {
      EXPECT_EQ(*etag, c.etag) << c.answer;
    }
  }

  // The endpoint given to both clients below puts the bucket into the path, so the answer can be
  // chosen by /b/k.
  auto t = std::make_shared<FakeTransport>([](const RecordedRequest& r) {
    FakeReply reply;
    if (r.request.path == "/b/k") {
      reply.headers.Add("ETag", "\"93ed-2\"");
      reply.headers.Add("Content-Length", "6291456");
    } else {
      reply.status = 404;
    }
    return reply;
  });
  auto head = Client(t, {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}})->HeadObject("b", "k");
  ASSERT_TRUE(head.ok()) << head.status().message();
  EXPECT_EQ(head->etag, "\"93ed-2\"");
  EXPECT_EQ(head->size, 6291456);
  EXPECT_EQ(t->requests().at(0).request.method, "HEAD");
  // This 404 has an empty body, as answers to HEAD do, so the client has only the HTTP status to
  // go by.
  auto missing = Client(t, {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}})->HeadObject("b", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().http_status(), 404);
}

}  // namespace
}  // namespace vesk::s3
