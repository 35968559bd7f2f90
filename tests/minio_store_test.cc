// MinioImpl: settings, bucket creation, bulk removal with refused keys,
// uploads of unknown length, faults; and the Iface conformance suite, on
// moto's S3 server and on Ceph's RADOS Gateway (MinIO speaks the same REST
// interface).

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/conformance.h"
#include "testing/minio_fixture.h"
#include "testing/refusing_transport.h"
#include "vesk/chunk/keys.h"
#include "vesk/new.h"

namespace vesk {
namespace {

using testing::FakeReply;
using testing::FakeTransport;
using ::testing::HasSubstr;
using testing::RecordedRequest;

// Describes one S3 server to the conformance suite. The moto server goes by plain "minio" and
// another server by "minio_" plus its name, so the two suites stay apart in the results.
testing::ConformanceTarget MinioTarget(const testing::S3Server& server, int windows) {
  testing::ConformanceTarget t;
  t.name = server.name == "moto" ? "minio" : "minio_" + server.name;
  t.project = "conformance";
  t.new_bucket = [] { return testing::UniqueBucket("conformance-oska"); };
  if (server.endpoint.empty()) return t;  // no make: the suite skips
  // Copies the server and the window count, because the suite calls this after MinioTarget has
  // returned and its reference parameter may be gone. The null argument is the place where the two
  // callbacks below pass a transport of their own.
  t.make = [server, windows]() -> std::unique_ptr<Iface> {
    return testing::MinioStoreOn(server, nullptr, windows);
  };
  // The callback builds its store on the server it is handed, not on the one this target was made
  // for, so the suite decides which address the store talks to.
  testing::SetOutageAddress(
      t, server,
      [windows](const testing::S3Server& at, std::shared_ptr<http::Transport> transport) {
        return testing::MinioStoreOn(at, std::move(transport), windows);
      });
  // Here the address stays that of the target's own server and only the transport is replaced.
  testing::SetRefusals(t, server, [server, windows](std::shared_ptr<http::Transport> transport) {
    return testing::MinioStoreOn(server, std::move(transport), windows);
  });
  return t;
}
// The window count is left to the suite here, while OnRgw fixes it at the default.
testing::ConformanceTarget OnMoto(int windows) { return MinioTarget(testing::Moto(), windows); }
testing::ConformanceTarget OnRgw() { return MinioTarget(testing::Rgw(), kDefaultListWindows); }
VESK_CONFORMANCE_SUITE_WINDOWS(Minio, OnMoto);
VESK_CONFORMANCE_SUITE(MinioRgw, OnRgw);

// Each row gives an environment and the scheme and host it must yield. Only "1" and "true" turn
// TLS on in these rows: "TRUE", "yes" and "0" leave plain http. Port 443 is dropped from the host
// under https, being the default there, while 9000 is kept. Refused are a missing endpoint, a
// scheme, a path, user info, a space, the ports 0 and 70000, and an access key without its secret
// key.
TEST(MinioConfig, EndpointTlsSwitchAndKeys) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme;  // empty: refused
    std::string host;
  } cases[] = {
      {{{"MINIO_ENDPOINT", "minio.local:9000"}}, "http", "minio.local:9000"},
      {{{"MINIO_ENDPOINT", "minio.local:9000"}, {"MINIO_SECURE", "1"}},
       "https",
       "minio.local:9000"},
      {{{"MINIO_ENDPOINT", "minio.local"}, {"MINIO_SECURE", "true"}}, "https", "minio.local"},
      {{{"MINIO_ENDPOINT", "minio.local:443"}, {"MINIO_SECURE", "true"}}, "https", "minio.local"},
      {{{"MINIO_ENDPOINT", "10.0.0.5:9000"}, {"MINIO_SECURE", "TRUE"}}, "http", "10.0.0.5:9000"},
      {{{"MINIO_ENDPOINT", "[::1]:9000"}, {"MINIO_SECURE", "yes"}}, "http", "[::1]:9000"},
      {{{"MINIO_ENDPOINT", "minio.local"}, {"MINIO_SECURE", "0"}}, "http", "minio.local"},
      {{}, "", ""},
      {{{"MINIO_ENDPOINT", "http://minio.local:9000"}}, "", ""},
      {{{"MINIO_ENDPOINT", "minio.local:9000/bucket"}}, "", ""},
      {{{"MINIO_ENDPOINT", "minio.local:0"}}, "", ""},
      {{{"MINIO_ENDPOINT", "minio.local:70000"}}, "", ""},
      {{{"MINIO_ENDPOINT", "user@minio.local"}}, "", ""},
      {{{"MINIO_ENDPOINT", "minio local"}}, "", ""},
      {{{"MINIO_ENDPOINT", "minio.local"}, {"MINIO_ACCESS_KEY", "a"}}, "", ""},
  };
  for (const auto& c : cases) {
    // Labels the failure messages. The count comes first because at() throws when the endpoint is
    // not in the map.
    const std::string what = c.env.count("MINIO_ENDPOINT") ? c.env.at("MINIO_ENDPOINT") : "(unset)";
    auto got = MinioConfigFromEnv(testing::MapEnv(c.env));
    if (c.scheme.empty()) {
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_EQ(got.status().code(), StatusCode::kInvalidArgument);
      EXPECT_THAT(got.status().message(), HasSubstr("MINIO_")) << what;
      // The constructor must refuse what the parser refuses, so that a bad setting fails at start
      // and not at the first request.
      EXPECT_FALSE(newMinioImpl(testing::MapEnv(c.env)).ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << what << ": " << got.status().message();
    EXPECT_EQ(got->scheme, c.scheme) << what;
    EXPECT_EQ(got->host, c.host) << what;
    EXPECT_TRUE(got->path_style);
    EXPECT_EQ(got->region, "us-east-1");
  }

  // The switch reaches the wire, and requests are signed for us-east-1
  // with MinIO's keys.
  auto transport = std::make_shared<FakeTransport>([](const RecordedRequest&) {
    FakeReply r;
    // An empty but well-formed listing is enough for ListBuckets to succeed; the test is about the
    // request, not the answer.
    r.body = "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>";
    return r;
  });
  StoreOptions o;
  o.transport = transport;
  auto store = newMinioImpl(testing::MapEnv({{"MINIO_ENDPOINT", "minio.local:9000"},
                                             {"MINIO_SECURE", "true"},
                                             {"MINIO_ACCESS_KEY", "minio-key"},
                                             {"MINIO_SECRET_KEY", "minio-secret"}}),
                            o);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->ListBuckets("p").ok());
  // at() throws if nothing was sent, where indexing would read past the end.
  const auto sent = transport->requests().at(0);
  EXPECT_EQ(sent.url, "https://minio.local:9000/");
  // A version 4 credential reads key/date/region/service/aws4_request. The date changes from day
  // to day, so the parts before and after it are checked separately.
  EXPECT_THAT(*sent.request.headers.Get("Authorization"), HasSubstr("Credential=minio-key/"));
  EXPECT_THAT(*sent.request.headers.Get("Authorization"), HasSubstr("/us-east-1/s3/aws4_request"));
}

// Goes through the general factory: the media type must select MinioImpl, and the endpoint's error
// must come out of New with its full text.
TEST(MinioConfig, NewBuildsItForMinio) {
  auto store =
      New(testing::MapEnv({{"STORAGE_MEDIA_TYPE", "minio"}, {"MINIO_ENDPOINT", "minio:9000"}}));
  ASSERT_TRUE(store.ok()) << store.status().message();
  EXPECT_NE(dynamic_cast<MinioImpl*>(store->get()), nullptr);
  auto bad =
      New(testing::MapEnv({{"STORAGE_MEDIA_TYPE", "minio"}, {"MINIO_ENDPOINT", "https://minio"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "invalid MINIO_ENDPOINT 'https://minio': expected host or host:port, without a scheme");
}

// CreateBucket sends a PUT and, when that fails, asks whether the bucket is there. A 409 followed
// by 200 is therefore success. A 400 followed by 404 reports the creation's own error, but a 500
// followed by 403 reports the 403, since the check itself was refused and could not tell.
TEST(MinioCreateBucket, AnExistingBucketIsSuccessAMissingOneTheFailure) {
  struct Case {
    int create, head;
    std::string want;  // "" = success
  } cases[] = {
      {200, 0, ""},
      {409, 200, ""},  // BucketAlreadyOwnedByYou
      {400, 404, "InvalidBucketName: bad (status code: 400)"},
      {500, 403, "Forbidden (status code: 403)"},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<FakeTransport>([&](const RecordedRequest& r) {
      FakeReply reply;
      if (r.request.method == "PUT") {
        reply.status = c.create;
        if (c.create == 409) {
          reply.body =
              "<Error><Code>BucketAlreadyOwnedByYou</Code><Message>yours</Message></Error>";
        } else if (c.create != 200) {
          reply.body = "<Error><Code>InvalidBucketName</Code><Message>bad</Message></Error>";
        }
      } else {
        // Any request other than the PUT is taken as the existence check. It gets a status and no
        // body, which is why the last row expects a message made from the status alone.
        reply.status = c.head;
      }
      return reply;
    });
    StoreOptions o;
    o.transport = transport;
    o.retry = testing::QuickS3Retries();
    // One attempt only, so the scripted 500 is final and is not retried.
    o.retry->max_attempts = 1;
    auto store = newMinioImpl(testing::MapEnv({{"MINIO_ENDPOINT", "minio.local:9000"}}), o);
    ASSERT_TRUE(store.ok());
    Status s = (*store)->CreateBucket("bkt", "p", 7);
    EXPECT_EQ(s.message(), c.want);
    // No location constraint (us-east-1) and no lifecycle rule.
    for (const auto& r : transport->requests()) {
      // A location constraint would travel in the body and a lifecycle rule under a "lifecycle"
      // query, so the life span of 7 days given above must leave no trace in either.
      EXPECT_TRUE(r.body.empty());
      EXPECT_TRUE(r.request.query.empty());
    }
  }
}

using MinioServer = testing::MinioServerTest;
VESK_ON_S3_SERVERS(MinioServer);

TEST_P(MinioServer, RefusedKeysInBulkRemovalAreEachReported) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) {
    ChunkId c;
    c.Objid = "cam";
    c.StreamNum = 1;
    // Chunks stand 30 seconds apart, so keys[3] lies at +90 s, keys[7] at +210 s and the last one
    // at +270 s. The time limits of the filters below rely on this.
    c.Time = Time::FromUnix(1709632800 + 30 * i);
    c.Codec = "mp4";
    keys.push_back(CreateChunkPath(c));
  }
  PutMany(keys);
  ASSERT_TRUE(testing::DenyDeletes(server_, bucket_, std::vector<std::string>{keys[3], keys[7]}));

  Filter f;
  f.Objid = "cam";
  f.BucketName = bucket_;
  f.StreamNum = 1;
  f.TimeFrom = Time::FromUnix(1709632800);
  f.TimeTo = Time::FromUnix(1709632800 + 3000);
  // Throws away what was printed so far, so that the next Take returns the output of DeleteChunks
  // alone.
  diag_.Take();
  auto r = minio_->DeleteChunks(f);
  const std::string out = diag_.Take();
  ASSERT_FALSE(r.ok());
  const std::string line3 = "error deleting object " + keys[3] + ": AccessDenied: Access Denied";
  const std::string line7 = "error deleting object " + keys[7] + ": AccessDenied: Access Denied";
  EXPECT_EQ(r.status().message(), "2 errors occurred:\n\t* " + line3 + "\n\t* " + line7 + "\n\n");
  EXPECT_EQ(out, line3 + "\n" + line7 + "\n");
  auto left = minio_->ListObjects(bucket_, "cam/*", 0, 0);
  ASSERT_TRUE(left.ok());
  // The refusals must not stop the rest: the other eight chunks are gone.
  EXPECT_EQ(*left, (Names{keys[3], keys[7]}));

  // Rm names every refused key; DeleteChunks joins one refusal alone too.
  std::vector<ChunkId> rm(2);
  // Given in reverse order on purpose: the message expected below still names keys[3] before
  // keys[7].
  rm[0].ChunkName = keys[7];
  rm[1].ChunkName = keys[3];
  Status s = minio_->Rm(bucket_, rm);
  EXPECT_EQ(s.message(), "2 errors occurred:\n\t* " + line3 + "\n\t* " + line7 + "\n\n");
  EXPECT_EQ(s.store_code(), "AccessDenied");
  rm.resize(1);
  rm[0].ChunkName = keys[3];
  s = minio_->Rm(bucket_, rm);
  // A single refusal comes back from Rm as the bare line, without the "1 error occurred" heading
  // that DeleteChunks puts on it further down.
  EXPECT_EQ(s.message(), line3);
  EXPECT_EQ(s.store_code(), "AccessDenied");
  // Ends the range at +100 s, which takes in keys[3] at +90 s and leaves out keys[7] at +210 s, so
  // exactly one refusal remains.
  f.TimeTo = Time::FromUnix(1709632800 + 100);
  r = minio_->DeleteChunks(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "1 error occurred:\n\t* " + line3 + "\n\n");
}

// Sends streams through a real pipe to see when an upload is split. The 12 MiB stream takes three
// parts, as 5 MiB parts would give (5 + 5 + 2), whether its length is stated or not. Exactly
// 5242880 bytes still go in one PutObject.
TEST_P(MinioServer, UploadsOfUnknownLengthGoInParts) {
  std::string big(12 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 5);
  struct Case {
    std::string key;
    std::string data;
    int64_t size;  // the chunk's Size
    int parts;     // 0: one PutObject
  } cases[] = {
      {"pipe/big", big, 0, 3},
      {"pipe/small", "a few bytes", -5, 0},
      {"pipe/empty", "", 0, 0},
      {"known/big", big, static_cast<int64_t>(big.size()), 3},
      {"known/one-part", big.substr(0, 5242880), 5242880, 0},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer needs its own thread: a pipe holds far less than 12 MiB, so write blocks until
    // the upload reads. Closing the write end is what tells the reader that the data is over.
    std::thread writer([&] {
      for (size_t off = 0; off < c.data.size();) {
        // write may take fewer bytes than offered, so the loop goes on from the offset reached.
        ssize_t n = ::write(fds[1], c.data.data() + off, c.data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    FileReadStream pipe(fds[0], -1);  // cannot rewind, length unknown
    ChunkId chunk;
    chunk.BucketName = bucket_;
    chunk.ChunkName = c.key;
    chunk.Size = c.size;
    // Forgets the requests of the previous case, so that the parts counted below belong to this
    // upload.
    minio_fault_->clear();
    Status st = minio_->UploadChunk(chunk, pipe);
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    writer.join();
    ASSERT_TRUE(st.ok()) << c.key << ": " << st.message();
    // A Size of zero or less means unknown and is set to -1 by the upload; a stated one is left as
    // it was.
    EXPECT_EQ(chunk.Size, c.size <= 0 ? -1 : c.size) << c.key;
    EXPECT_TRUE(Get(c.key) == c.data) << c.key;
    int part_uploads = 0;
    for (const auto& s : minio_fault_->sent()) {
      part_uploads += s.method == "PUT" && s.query.find("partNumber=") != std::string::npos;
    }
    EXPECT_EQ(part_uploads, c.parts) << c.key;
    EXPECT_EQ(MinioPeek("content-type " + bucket_ + " " + c.key), "application/octet-stream\n")
        << c.key;
  }
  EXPECT_EQ(Peek("uploads " + bucket_), "0\n");

  // A stream that holds more or fewer bytes than the Size stated stores
  // nothing.
  for (const auto& [data, size] : std::vector<std::pair<std::string, int64_t>>{
           {"eleven byte", 10}, {"short", 9}, {big.substr(0, 6 << 20), 8 << 20}, {big, 7 << 20}}) {
    ChunkId chunk;
    chunk.BucketName = bucket_;
    chunk.ChunkName = "mismatch";
    chunk.Size = size;
    // The streams are one byte too long (11 for 10), too short (5 for 9), and then the same with
    // sizes above 5 MiB: 6 MiB for a stated 8, and 12 MiB for a stated 7.
    StringReadStream r(data);
    Status st = minio_->UploadChunk(chunk, r);
    EXPECT_EQ(st.code(), StatusCode::kInvalidArgument) << size;
    EXPECT_THAT(st.message(), HasSubstr("Size")) << size;
    EXPECT_THAT(Get("mismatch"), HasSubstr("NoSuchKey")) << size;
  }
  // The mismatches above 5 MiB must not leave an unfinished multipart upload behind either.
  EXPECT_EQ(Peek("uploads " + bucket_), "0\n");
}

TEST_P(MinioServer, CreateBucketOfAnExistingBucketKeepsItWithoutALifeSpan) {
  const std::string fresh = testing::UniqueBucket("minio");
  ASSERT_TRUE(minio_->CreateBucket(fresh, "p", 5).ok());
  ASSERT_TRUE(minio_->CreateBucket(fresh, "p", 5).ok());
  // The life span of 5 passed above must not have become a lifecycle rule, so there is none to
  // show.
  EXPECT_FALSE(Peek("lifecycle " + fresh + " 2>/dev/null").has_value());
  ASSERT_TRUE(Put("kept", "x").ok());
  // Creating the fixture's bucket again must neither fail nor empty it: the object put just before
  // is read back.
  ASSERT_TRUE(minio_->CreateBucket(bucket_, "p", 5).ok());
  EXPECT_EQ(Get("kept"), "x");
  // A refused name leaves no bucket: the creation's failure stands.
  Status refused = minio_->CreateBucket("ab", "p", 5);
  // S3 bucket names have at least three characters, so "ab" is refused by the server.
  EXPECT_EQ(refused.store_code(), "InvalidBucketName") << refused.message();
}

// Has no store of its own, because the test needs two on the same server: one with the right
// secret key and one with a wrong one.
class MinioSignatures : public ::testing::TestWithParam<testing::S3Server> {};
VESK_ON_CHECKING_S3_SERVERS(MinioSignatures);

TEST_P(MinioSignatures, WrongKeysFailClearly) {
  const testing::S3Server server = GetParam();
  if (server.endpoint.empty()) GTEST_SKIP() << server.missing;
  auto signed_store = testing::MinioStoreOn(server);
  ASSERT_NE(signed_store, nullptr);
  const std::string bucket = testing::UniqueBucket("minio-signed");
  ASSERT_TRUE(signed_store->CreateBucket(bucket, "", 1).ok());
  ChunkId c;
  c.BucketName = bucket;
  c.ChunkName = "plainkey.mp4";
  StringReadStream body("signed bytes");
  ASSERT_TRUE(signed_store->UploadChunk(c, body).ok());
  auto d = signed_store->DownloadChunk(bucket, "plainkey.mp4");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(*ReadAll(*d->stream), "signed bytes");

  testing::S3Server wrong_secret = server;
  // The access key stays valid and only the secret differs, so the server knows the caller but
  // computes another signature. That gives SignatureDoesNotMatch and not an error about an unknown
  // key.
  wrong_secret.secret_key += "x";
  auto wrong = testing::MinioStoreOn(wrong_secret);
  ASSERT_NE(wrong, nullptr);
  auto w = wrong->DownloadChunk(bucket, "plainkey.mp4");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().store_code(), "SignatureDoesNotMatch") << w.status().message();
  // The error text must not give away the secret. The wrong secret begins with the right one, so
  // this search would find either.
  EXPECT_EQ(w.status().message().find(server.secret_key), std::string::npos);
}

}  // namespace
}  // namespace vesk
