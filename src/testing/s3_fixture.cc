#include "testing/s3_fixture.h"

#include <atomic>
#include <thread>

namespace vesk::testing {

http::RetryPolicy QuickS3Retries() {
  http::RetryPolicy p = s3::DefaultS3RetryPolicy();
  p.base_delay = std::chrono::milliseconds(10);
  return p;
}

void MotoS3Test::SetUp() {
  auto ep = MotoEndpoint();
  if (!ep) GTEST_SKIP() << "VESK_TEST_S3_ENDPOINT is not set: start moto (scripts/servers/moto.sh)";
  endpoint_ = *ep;
  fault_ = std::make_shared<FaultTransport>(http::DefaultTransport());
  StoreOptions o;
  o.transport = fault_;
  o.retry = QuickS3Retries();
  store_ = newS3Impl(MapEnv(MotoEnv(endpoint_)), o);
  bucket_ = UniqueBucket("vesk");
  ASSERT_TRUE(store_->CreateBucket(bucket_, "p", 3).ok());
  fault_->clear();
}

Status MotoS3Test::Put(const std::string& key, const std::string& data) {
  ChunkId c;
  c.BucketName = bucket_;
  c.ChunkName = key;
  StringReadStream r(data);
  return store_->UploadChunk(c, r);
}

std::string MotoS3Test::Get(const std::string& key) {
  auto d = store_->DownloadChunk(bucket_, key);
  if (!d.ok()) return d.status().message();
  auto data = ReadAll(*d->stream);
  return data.ok() ? *data : data.status().message();
}

void MotoS3Test::PutMany(const std::vector<std::string>& keys, const std::string& data) {
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < keys.size();) {
        if (!Put(keys[i], data).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
}

}  // namespace vesk::testing
