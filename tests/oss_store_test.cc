// OSSImpl without a server: endpoint and bucket-name rules, the requests it
// sends (through an S3 held in memory, which OSS resembles on the wire),
// paging, errors and faults.

#include <atomic>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_s3.h"
#include "testing/map_env.h"
#include "vesk/auth/crypto.h"
#include "vesk/backends/oss/oss_impl.h"
#include "vesk/base/time.h"
#include "vesk/chunk/keys.h"
#include "vesk/new.h"

namespace vesk {
namespace {

using testing::FakeReply;
using testing::FakeS3;
using testing::FakeTransport;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using ::testing::StartsWith;

// Shortens only the base delay. The number of attempts remains that of the default policy, which
// the 503 case further down relies on when it expects three.
http::RetryPolicy QuickRetries() {
  http::RetryPolicy p = oss::DefaultOssRetryPolicy();
  p.base_delay = std::chrono::milliseconds(1);
  return p;
}

// The default endpoint is an IP address, which selects path-style addressing, so tests using it
// see the bucket at the front of the request path. Tests about host names pass an endpoint of
// their own.
std::unique_ptr<OSSImpl> MakeStore(std::shared_ptr<http::Transport> transport,
                                   const std::string& endpoint = "http://10.1.2.3:9000") {
  StoreOptions o;
  o.transport = std::move(transport);
  o.retry = QuickRetries();
  auto store = newOSSImpl(testing::MapEnv({{"OSS_ENDPOINT", endpoint},
                                           {"OSS_ACCESS_KEY", "AKID"},
                                           {"OSS_SECRET_KEY", "very-secret-key"}}),
                          o);
  EXPECT_TRUE(store.ok()) << store.status().message();
  return std::move(*store);
}

std::string QueryValue(const http::Request& r, const std::string& name) {
  for (const auto& q : r.query) {
    if (q.name == name) return q.value;
  }
  return "<none>";
}

TEST(OssEndpoint, SchemeAddressingAndRefusals) {
  struct Case {
    const char* endpoint;
    const char* scheme;  // nullptr: refused
    const char* host;
    bool path_style;
  } cases[] = {
      {"oss-cn-hangzhou.aliyuncs.com", "https", "oss-cn-hangzhou.aliyuncs.com", false},
      {"https://oss-cn-hangzhou.aliyuncs.com/", "https", "oss-cn-hangzhou.aliyuncs.com", false},
      {"http://localhost:9000", "http", "localhost:9000", false},
      {"HTTP://Example.COM:80", "http", "example.com", false},
      {"http://127.0.0.1:9000", "http", "127.0.0.1:9000", true},
      {"10.0.0.7", "https", "10.0.0.7", true},
      {"", nullptr, "", false},
      {"ftp://oss.example.com", nullptr, "", false},
      {"http://oss.example.com/bucket", nullptr, "", false},
      {"http://user@oss.example.com", nullptr, "", false},
      {"oss.example.com:99999", nullptr, "", false},
      {"oss example.com", nullptr, "", false},
  };
  for (const auto& c : cases) {
    auto got = oss::ParseOssEndpoint(c.endpoint);
    if (c.scheme == nullptr) {
      ASSERT_FALSE(got.ok()) << c.endpoint;
      EXPECT_EQ(got.status().code(), StatusCode::kInvalidArgument);
      // The message has to name the setting, so that a user can tell which variable to correct.
      EXPECT_THAT(got.status().message(), HasSubstr("OSS_ENDPOINT"));
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.endpoint << ": " << got.status().message();
    EXPECT_EQ(got->scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(got->host, c.host) << c.endpoint;
    EXPECT_EQ(got->path_style, c.path_style) << c.endpoint;
  }
  // The constructor refuses what the client cannot use, and a key id
  // without its secret.
  EXPECT_FALSE(newOSSImpl(testing::MapEnv({})).ok());
  // A key id alone must fail at construction. Having neither key is accepted, as the New test at
  // the end builds a store without them.
  auto half =
      newOSSImpl(testing::MapEnv({{"OSS_ENDPOINT", "oss.example.com"}, {"OSS_ACCESS_KEY", "a"}}));
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.status().message(), "OSS_ACCESS_KEY is set but OSS_SECRET_KEY is empty");
}

TEST(OssBucketNames, RefusedBeforeAnythingIsSent) {
  // The names cover one rule each: too short, upper case, underscore, hyphen at either end, a dot,
  // and a length of 64 where OSS allows at most 63.
  for (const char* bad : {"ab", "Upper", "under_score", "-lead", "trail-", "dot.ted",
                          "a234567890123456789012345678901234567890123456789012345678901234"}) {
    EXPECT_FALSE(oss::CheckBucketName(bad).ok()) << bad;
  }
  for (const char* good : {"abc", "p-oska-30", "0bucket9"}) {
    EXPECT_TRUE(oss::CheckBucketName(good).ok()) << good;
  }

  // This transport would answer any request, so a bad name that slipped through would show up in
  // count() and not as a connection error.
  auto transport =
      std::make_shared<FakeTransport>([](const RecordedRequest&) { return FakeReply{}; });
  auto store = MakeStore(transport);
  const std::string bad = "Bad_Bucket";
  ChunkId c;
  c.BucketName = bad;
  c.ChunkName = "k";
  StringReadStream body("x");
  Filter f;
  f.BucketName = bad;
  f.Objid = "cam";
  f.TimeTo = Time::FromUnix(1709632800);
  std::vector<ChunkId> chunks(1, c);
  // Each operation taking a bucket name here is run once with the same bad name, and the statuses
  // are gathered first so that one loop can hold them all to the same code and message.
  const std::vector<Status> results = {
      store->CreateBucket(bad, "p", 1),
      store->UploadChunk(c, body),
      store->DownloadChunk(bad, "k").status(),
      store->ListObjects(bad, "*", 0, 0).status(),
      store->ListChunks(f, 10).status(),
      store->Rm(bad, chunks),
      store->Rmrf(bad, "folder"),
  };
  for (const Status& s : results) {
    EXPECT_EQ(s.code(), StatusCode::kInvalidArgument);
    EXPECT_THAT(s.message(), StartsWith("invalid bucket name 'Bad_Bucket'"));
  }
  EXPECT_EQ(transport->count(), 0u);
}

// Runs the store against an S3 in memory: requests pass through transport_, which records them, to
// the handler of fake_. Objects put straight into fake_ leave no trace in that record, so tests
// can prepare data without disturbing their request counts.
class OssFake : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = std::make_shared<FakeTransport>(fake_.handler());
    store_ = MakeStore(transport_);
    ASSERT_TRUE(store_->CreateBucket("bkt", "p", 1).ok());
    // Forgets the bucket creation, which would otherwise appear among the PUT requests a test
    // counts.
    transport_->clear();
  }
  // Keeps the recorded order, so for a listing that pages one request after another, element 0 is
  // the first page.
  std::vector<RecordedRequest> Sent(const std::string& method) {
    std::vector<RecordedRequest> out;
    for (auto& r : transport_->requests()) {
      if (r.request.method == method) out.push_back(std::move(r));
    }
    return out;
  }

  // Declared first and so destroyed last, after the transport and store members that were built on
  // its handler.
  FakeS3 fake_;
  std::shared_ptr<FakeTransport> transport_;
  std::unique_ptr<OSSImpl> store_;
};

TEST_F(OssFake, UploadSendsOctetStreamSignedAndLeavesSizeUnknown) {
  for (const char* codec : {"mp4", "jpg"}) {
    ChunkId c;
    c.BucketName = "bkt";
    c.Objid = "cam";
    c.StreamNum = 3;
    c.Time = Time::FromUnix(1709622489);
    c.Codec = codec;
    // Starting from 0 proves that the -1 expected below was written by UploadChunk and is not a
    // leftover.
    c.Size = 0;
    StringReadStream r("video bytes");
    ASSERT_TRUE(store_->UploadChunk(c, r).ok());
    EXPECT_EQ(c.Size, -1);
  }
  const auto puts = Sent("PUT");
  ASSERT_EQ(puts.size(), 2u);
  for (const auto& put : puts) {
    EXPECT_EQ(put.request.headers.Get("Content-Type"), "application/octet-stream");
    // Only the start of the value is compared, because the signature covers the Date header and so
    // changes with the time of the run.
    EXPECT_THAT(*put.request.headers.Get("Authorization"), StartsWith("OSS AKID:"));
    EXPECT_THAT(*put.request.headers.Get("Date"), HasSubstr(" GMT"));
    EXPECT_EQ(put.body, "video bytes");
  }
  // The time 1709622489 is 2024-03-05 07:08:09 UTC. It shows up as the day folder 240305, the hour
  // folder 07 and the file name 240305070809; stream 3 is padded to 03, and the bucket leads
  // because of path-style addressing.
  EXPECT_EQ(puts[0].request.path, "/bkt/cam/03/240305/07/240305070809.mp4");
  auto d = store_->DownloadChunk("bkt", "cam/03/240305/07/240305070809.jpg");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->size, 11);
  EXPECT_EQ(*ReadAll(*d->stream), "video bytes");
}

TEST_F(OssFake, ListingsPageByThousandsToTheEnd) {
  // A day of 30-s chunks: 2,880 keys under one day prefix.
  const int64_t day = 1709596800;  // 2024-03-05T00:00:00Z
  std::vector<std::string> keys;
  for (int i = 0; i < 2880; ++i) {
    ChunkId c;
    c.Objid = "cam";
    c.StreamNum = 1;
    c.Time = Time::FromUnix(day + 30 * i);
    c.Codec = "mp4";
    keys.push_back(CreateChunkPath(c));
    // The key does not contain the bucket, which is why the ChunkId above can leave BucketName
    // unset and the bucket is given here.
    fake_.Put("bkt", keys.back(), "x");
  }
  Filter f;
  f.Objid = "cam";
  f.BucketName = "bkt";
  f.StreamNum = 1;
  f.TimeFrom = Time::FromUnix(day);
  f.TimeTo = Time::FromUnix(day + 86399);
  auto listed = store_->ListChunks(f, 32000);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  EXPECT_EQ(*listed, keys);
  auto gets = Sent("GET");
  // 2880 keys at 1000 to a page make answers of 1000, 1000 and 880 keys. A fourth request would
  // mean that the store went on after an answer that was not truncated.
  ASSERT_EQ(gets.size(), 3u);
  for (const auto& g : gets) {
    EXPECT_EQ(QueryValue(g.request, "max-keys"), "1000");
    EXPECT_EQ(QueryValue(g.request, "prefix"), "cam/01/240305");
  }
  EXPECT_EQ(QueryValue(gets[0].request, "marker"), "<none>");
  // The marker is the last key of the page before, and a listing resumes strictly after it: page
  // one ends at keys[999], so page two starts at keys[1000]. A marker off by one would lose or
  // repeat a key.
  EXPECT_EQ(QueryValue(gets[1].request, "marker"), keys[999]);
  EXPECT_EQ(QueryValue(gets[2].request, "marker"), keys[1999]);

  // walkObjects lists under the mask's prefix, not the mask itself.
  transport_->clear();
  auto objects = store_->ListObjects("bkt", "cam/01/2403*", 0, 0);
  ASSERT_TRUE(objects.ok());
  EXPECT_EQ(objects->size(), 2880u);
  gets = Sent("GET");
  ASSERT_EQ(gets.size(), 3u);
  // "cam/0" is shorter than the literal part of the mask and would also take in keys such as
  // "cam/02/...", so the prefix only narrows the listing and the mask still has to decide what is
  // returned.
  EXPECT_EQ(QueryValue(gets[0].request, "prefix"), "cam/0");

  // Rmrf finds everything below the folder and deletes it in thousands.
  transport_->clear();
  // The slashes at both ends check that the folder is normalized; the stored keys begin with
  // "cam/" and have no leading slash.
  ASSERT_TRUE(store_->Rmrf("bkt", "/cam/01/").ok());
  EXPECT_TRUE(fake_.Objects("bkt").empty());
  std::vector<size_t> batches;
  // Each POST is one multi-object delete, and counting its <Key> tags gives the batch size.
  // Stepping pos by one past a match is enough for the next find to move on.
  for (const auto& post : Sent("POST")) {
    size_t n = 0;
    for (size_t pos = 0; (pos = post.body.find("<Key>", pos)) != std::string::npos; ++pos) ++n;
    batches.push_back(n);
  }
  // Sorted so that the check does not depend on the order in which the batches were sent.
  std::sort(batches.begin(), batches.end());
  EXPECT_EQ(batches, (std::vector<size_t>{880, 1000, 1000}));
}

TEST_F(OssFake, DeleteCarriesItsChecksumAndReportsWhatWasDeleted) {
  for (const char* k : {"cam/01/240305/10/240305100000.mp4", "cam/01/240305/10/240305100030.mp4",
                        "cam/01/240305/10/240305100100.mp4"}) {
    fake_.Put("bkt", k, "x");
  }
  Filter f;
  f.Objid = "cam";
  f.BucketName = "bkt";
  f.StreamNum = 1;
  // The window runs from 10:00:00 to 10:00:30 with both ends included, so it takes the first two
  // keys; the third, at 10:01:00, is outside and must be the one object left at the end.
  f.TimeFrom = Time::FromUnix(1709632800);
  f.TimeTo = Time::FromUnix(1709632830);
  auto deleted = store_->DeleteChunks(f);
  ASSERT_TRUE(deleted.ok()) << deleted.status().message();
  EXPECT_EQ(*deleted,
            (Names{"cam/01/240305/10/240305100000.mp4", "cam/01/240305/10/240305100030.mp4"}));
  const auto posts = Sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  const auto& del = posts[0];
  // The checksum is worked out again from the body that arrived, so header and body must belong
  // together; the header carries the Base64 of the raw MD5 digest.
  EXPECT_EQ(del.request.headers.Get("Content-MD5"), auth::Base64(auth::Md5(del.body)));
  EXPECT_EQ(del.request.headers.Get("Content-Type"), "application/xml");
  // Matching from the first character also fixes that no XML declaration or other element comes
  // before the first Object.
  EXPECT_THAT(del.body, StartsWith("<Delete><Object><Key>"));
  EXPECT_EQ(fake_.Objects("bkt").size(), 1u);
}

TEST(OssClient, BucketListingFollowsNextMarker) {
  std::atomic<int> pages{0};
  // The presence of a marker picks the page, so a store that ignored NextMarker would be given
  // page one again. The second page also holds "other", which lacks the "p-oska-" prefix and must
  // be dropped by the store itself, as this server does no filtering.
  auto transport = std::make_shared<FakeTransport>([&](const RecordedRequest& r) {
    FakeReply reply;
    if (QueryValue(r.request, "marker") == "<none>") {
      reply.body =
          "<ListAllMyBucketsResult><IsTruncated>true</IsTruncated><NextMarker>p-oska-2"
          "</NextMarker><Buckets><Bucket><Name>p-oska-1</Name></Bucket><Bucket><Name>"
          "p-oska-2</Name></Bucket></Buckets></ListAllMyBucketsResult>";
    } else {
      reply.body =
          "<ListAllMyBucketsResult><IsTruncated>false</IsTruncated><Buckets><Bucket>"
          "<Name>p-oska-3</Name></Bucket><Bucket><Name>other</Name></Bucket></Buckets>"
          "</ListAllMyBucketsResult>";
    }
    ++pages;
    return reply;
  });
  auto store = MakeStore(transport, "oss-cn-hangzhou.aliyuncs.com");
  auto names = store->ListBuckets("p");
  ASSERT_TRUE(names.ok()) << names.status().message();
  EXPECT_EQ(*names, (Names{"p-oska-1", "p-oska-2", "p-oska-3"}));
  const auto sent = transport->requests();
  ASSERT_EQ(sent.size(), 2u);
  // Listing buckets concerns no single bucket, so it goes to the plain endpoint host. The https
  // scheme is the default for an endpoint given without one.
  EXPECT_EQ(sent[0].url, "https://oss-cn-hangzhou.aliyuncs.com/?max-keys=1000&prefix=p-oska-");
  EXPECT_EQ(QueryValue(sent[1].request, "marker"), "p-oska-2");
  // A bucket's requests go to the bucket's own host name.
  transport->clear();
  (void)store->DownloadChunk("bkt", "a b/c.mp4");  // only the request matters
  // The space is percent-encoded while the slash stays as it is, since it separates parts of the
  // key's path.
  EXPECT_EQ(transport->requests().at(0).url,
            "https://bkt.oss-cn-hangzhou.aliyuncs.com/a%20b/c.mp4");
}

TEST(OssClient, ServiceErrorsAreShownUnchangedAndOnlyTransientOnesRetried) {
  struct Case {
    int status;
    const char* body;
    std::string want;
    int attempts;
  } cases[] = {
      {403,
       "<?xml version=\"1.0\" "
       "encoding=\"UTF-8\"?><Error><Code>SignatureDoesNotMatch</Code><Message>"
       "The request signature we calculated does not match the signature you provided."
       "</Message><RequestId>5C3D9175B6FC201293AD</RequestId></Error>",
       "SignatureDoesNotMatch: The request signature we calculated does not match the signature "
       "you provided. (status code: 403, request id: 5C3D9175B6FC201293AD)",
       1},
      {404, "", "NotFound (status code: 404, request id: RID)", 1},
      {503, "<Error><Code>ServiceUnavailable</Code><Message>busy</Message></Error>",
       "ServiceUnavailable: busy (status code: 503, request id: RID)", 3},
  };
  // Every answer carries the header id "RID". The 403 body has its own RequestId, and that one
  // wins; the 404 and 503 bodies have none, so the header's is shown. With an empty body the code
  // is made from the status, giving "NotFound".
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    auto transport = std::make_shared<FakeTransport>([&](const RecordedRequest&) {
      ++calls;
      FakeReply r;
      r.status = c.status;
      r.body = c.body;
      r.headers.Add("x-oss-request-id", "RID");
      return r;
    });
    auto store = MakeStore(transport);
    auto got = store->DownloadChunk("bkt", "k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want);
    EXPECT_EQ(got.status().http_status(), c.status);
    // The attempts include the first one: 1 means no retry for 403 and 404, and 3 means that 503
    // was sent again twice before the error was given back.
    EXPECT_EQ(calls.load(), c.attempts) << c.want;
    EXPECT_THAT(got.status().message(), ::testing::Not(HasSubstr("very-secret-key")));
  }

  // Answers that are no listing are clear errors.
  for (const char* body : {"<ListBucketResult><Contents><Key>k", "<html>busy</html>",
                           "<ListBucketResult><Contents><Key>k</Key><LastModified>yesterday"
                           "</LastModified></Contents></ListBucketResult>"}) {
    // The bodies fail at different depths: XML cut off in the middle, a well-formed document with
    // the wrong root element, and a proper listing whose date cannot be parsed. None may pass for
    // an empty listing.
    auto transport = std::make_shared<FakeTransport>([&](const RecordedRequest&) {
      FakeReply r;
      r.body = body;
      return r;
    });
    auto got = MakeStore(transport)->ListObjects("bkt", "*", 0, 0);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_THAT(got.status().message(), HasSubstr("XML answer")) << body;
  }
}

TEST(OssStore, NewBuildsItForAlibabaOss) {
  auto store = New(testing::MapEnv(
      {{"STORAGE_MEDIA_TYPE", "alibaba.oss"}, {"OSS_ENDPOINT", "oss-cn-hangzhou.aliyuncs.com"}}));
  ASSERT_TRUE(store.ok()) << store.status().message();
  // New returns the store behind a general interface, so the cast is what shows that the OSS
  // implementation was chosen.
  EXPECT_NE(dynamic_cast<OSSImpl*>(store->get()), nullptr);
  // The media type is valid here, so the failure comes from the endpoint check and shows that New
  // passes the constructor's message on.
  auto bad =
      New(testing::MapEnv({{"STORAGE_MEDIA_TYPE", "alibaba.oss"}, {"OSS_ENDPOINT", "ftp://x"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().message(), HasSubstr("invalid OSS endpoint 'ftp://x'"));
}

TEST(OssStore, UnsupportedOperations) {
  auto transport =
      std::make_shared<FakeTransport>([](const RecordedRequest&) { return FakeReply{}; });
  auto store = MakeStore(transport);
  EXPECT_EQ(store->MergeChunks("bkt", "cam/*", "merged", ".mp4").status(), ErrNotImplemented());
  EXPECT_EQ(store->MoveObject("cam", "bkt", "other"), ErrNotImplemented());
  // Both calls must give up before any request is sent, so that an unsupported operation cannot
  // leave work half done on the server.
  EXPECT_EQ(transport->count(), 0u);
}

}  // namespace
}  // namespace vesk
