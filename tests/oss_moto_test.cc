// OSSImpl against moto's S3 server, which answers OSS-signed requests with
// S3-shaped XML: the Iface conformance suite, paging past 1000 keys, the
// content type of uploads, both kinds of addressing.

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/conformance.h"
#include "testing/fault_transport.h"
#include "testing/map_env.h"
#include "testing/moto.h"
#include "testing/refusing_transport.h"
#include "vesk/backends/oss/oss_impl.h"
#include "vesk/chunk/keys.h"
#include "vesk/http/url.h"

namespace vesk {
namespace {

// OSS_ENDPOINT for the moto server: "localhost:PORT" takes the bucket as a
// sub-domain (libcurl resolves every *.localhost name to loopback), an IP
// address endpoint names the bucket in the path.
std::string OssEndpoint(const std::string& moto_endpoint, bool virtual_hosted) {
  // The parsed host holds name and port together, so an address on port 5000 gives ":5000" from
  // the substr and the result points at localhost:5000. An endpoint that does not parse comes back
  // unchanged. The virtual-hosted form cuts at the colon and so relies on the endpoint naming its
  // port.
  auto url = http::ParseUrl(moto_endpoint);
  if (!url || !virtual_hosted) return moto_endpoint;
  return "http://localhost" + url->host.substr(url->host.find(':'));
}

// Returns nullptr when newOSSImpl refuses the settings, dropping its status, so callers check the
// pointer before use. Only the base delay of the default OSS retry policy is replaced; the other
// retry rules stay as they are.
std::unique_ptr<OSSImpl> MakeOss(const std::string& endpoint,
                                 std::shared_ptr<http::Transport> transport = nullptr,
                                 int windows = kDefaultListWindows) {
  StoreOptions o;
  o.transport = std::move(transport);
  o.list_windows = windows;
  http::RetryPolicy retry = oss::DefaultOssRetryPolicy();
  retry.base_delay = std::chrono::milliseconds(10);
  o.retry = retry;
  auto store = newOSSImpl(testing::MapEnv({{"OSS_ENDPOINT", endpoint},
                                           {"OSS_ACCESS_KEY", "testing"},
                                           {"OSS_SECRET_KEY", "testing"}}),
                          o);
  return store.ok() ? std::move(*store) : nullptr;
}

// The lambdas capture the endpoint and the window count by value, because they are called after
// this function and its locals are gone.
testing::ConformanceTarget OssTarget(int windows) {
  testing::ConformanceTarget t;
  t.name = "oss";
  t.project = "conformance";
  const auto endpoint = testing::MotoEndpoint();
  if (!endpoint) return t;  // no make: the suite skips
  t.make = [ep = OssEndpoint(*endpoint, true), windows]() -> std::unique_ptr<Iface> {
    return MakeOss(ep, nullptr, windows);
  };
  t.make_refusing = [ep = OssEndpoint(*endpoint, true),
                     windows](const std::set<std::string>& refused) -> std::unique_ptr<Iface> {
    return MakeOss(ep,
                   std::make_shared<testing::RefusingTransport>(http::DefaultTransport(), refused),
                   windows);
  };
  // Path-style at an address: the bucket's own host name would not go
  // through the stand-in server.
  t.server_authority = testing::AuthorityOf(*endpoint);
  t.make_at = [windows](const std::string& authority,
                        std::shared_ptr<http::Transport> transport) -> std::unique_ptr<Iface> {
    return MakeOss("http://" + authority, std::move(transport), windows);
  };
  t.new_bucket = [] { return testing::UniqueBucket("conformance-oska"); };
  return t;
}
VESK_CONFORMANCE_SUITE_WINDOWS(Oss, OssTarget);

// A store on the bucket's own host name and a fresh bucket.
class OssMoto : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and googletest then leaves out the test body, as it does after a
  // failed ASSERT, so the tests can use store_ and bucket_ without checking them.
  void SetUp() override {
    auto ep = testing::MotoEndpoint();
    if (!ep)
      GTEST_SKIP() << "VESK_TEST_S3_ENDPOINT is not set: start moto (scripts/servers/moto.sh)";
    endpoint_ = *ep;
    // The fixture keeps a share of the transport it gives to the store, so that a test can clear
    // and read the record of requests sent.
    fault_ = std::make_shared<testing::FaultTransport>(http::DefaultTransport());
    store_ = MakeOss(OssEndpoint(endpoint_, true), fault_);
    ASSERT_NE(store_, nullptr);
    bucket_ = testing::UniqueBucket("oss");
    ASSERT_TRUE(store_->CreateBucket(bucket_, "p", 1).ok());
  }

  std::string endpoint_;
  std::shared_ptr<testing::FaultTransport> fault_;
  std::unique_ptr<OSSImpl> store_;
  std::string bucket_;
};

TEST_F(OssMoto, ADayOfThirtySecondChunksPastOneAnswer) {
  const int64_t day = 1709596800;  // 2024-03-05T00:00:00Z
  std::vector<std::string> keys(2880);
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each fetch-and-increment hands an index to exactly one thread. The threads therefore write
      // different elements of keys, which was sized beforehand and never reallocates, and need no
      // lock.
      for (size_t i; (i = next++) < keys.size();) {
        ChunkId c;
        c.BucketName = bucket_;
        c.Objid = "cam";
        c.StreamNum = 2;
        // The last index, 2879, gives day + 86370, which is 23:59:30 and still inside the day.
        c.Time = Time::FromUnix(day + 30 * static_cast<int64_t>(i));
        c.Codec = "mp4";
        StringReadStream r("x");
        if (!store_->UploadChunk(c, r).ok()) ++failures;
        keys[i] = CreateChunkPath(c);
      }
    });
  }
  // Joining comes before failures and keys are read, since only then are all the writes finished
  // and visible here.
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);

  Filter f;
  f.Objid = "cam";
  f.BucketName = bucket_;
  f.StreamNum = 2;
  f.TimeFrom = Time::FromUnix(day);
  // 86399 is the last second of the day; one second more would reach into the next day and add a
  // window to the listing.
  f.TimeTo = Time::FromUnix(day + 86399);
  // Drops the record of the 2880 uploads, so that the count below covers the listing alone.
  fault_->clear();
  auto listed = store_->ListChunks(f, 32000);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  // The order counts too: keys was filled by index, hence by time, and the listing must return the
  // same sequence whatever order the uploads finished in.
  EXPECT_EQ(*listed, keys);
  ASSERT_EQ(fault_->sent().size(), 3u);  // one day window, three answers of at most 1000
  for (const auto& s : fault_->sent()) EXPECT_THAT(s.query, ::testing::HasSubstr("max-keys=1000"));

  auto all = store_->ListObjects(bucket_, "cam/02/240305/*", 0, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2880u);

  // DeleteChunks takes the first 1000 of the window; Rmrf the rest.
  auto deleted = store_->DeleteChunks(f);
  ASSERT_TRUE(deleted.ok()) << deleted.status().message();
  EXPECT_EQ(*deleted, Names(keys.begin(), keys.begin() + 1000));
  ASSERT_TRUE(store_->Rmrf(bucket_, "cam/02").ok());
  EXPECT_TRUE(store_->ListObjects(bucket_, "*", 0, 0)->empty());
}

TEST_F(OssMoto, UploadsAreOctetStreamsWhateverTheCodecInBothAddressings) {
  auto path_style = MakeOss(OssEndpoint(endpoint_, false));
  ASSERT_NE(path_style, nullptr);
  for (const char* codec : {"mp4", "jpg", "json"}) {
    // jpg and json go through the path-style store and mp4 through the virtual-hosted one. Both
    // reach the bucket that SetUp created, as they talk to the same server.
    OSSImpl& store = codec[0] == 'j' ? *path_style : *store_;
    ChunkId c;
    c.BucketName = bucket_;
    c.Objid = "cam";
    c.StreamNum = 1;
    c.Time = Time::FromUnix(1709622489);
    c.Codec = codec;
    StringReadStream r(std::string("bytes of ") + codec);
    ASSERT_TRUE(store.UploadChunk(c, r).ok());
    EXPECT_EQ(c.Size, -1);
    const std::string key = CreateChunkPath(c);
    // The type is read back from the server by a separate script, not through OSSImpl, and its
    // output is compared together with the closing newline.
    EXPECT_EQ(testing::RunWithTestKeys("python3 " VESK_SOURCE_DIR "/tests/tools/minio_oss_peek.py",
                                       endpoint_, "content-type " + bucket_ + " " + key),
              "application/octet-stream\n");
    auto d = store.DownloadChunk(bucket_, key);
    ASSERT_TRUE(d.ok()) << d.status().message();
    EXPECT_EQ(*ReadAll(*d->stream), std::string("bytes of ") + codec);
  }
  auto missing = store_->DownloadChunk(bucket_, "no/such/key");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().store_code(), "NoSuchKey");
  EXPECT_EQ(missing.status().http_status(), 404);
}

}  // namespace
}  // namespace vesk
