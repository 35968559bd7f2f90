#include "testing/s3_fixture.h"

#include "testing/store_io.h"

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
  o.diagnostics = diag_.Sink();
  store_ = newS3Impl(MapEnv(MotoEnv(endpoint_)), o);
  bucket_ = UniqueBucket("vesk");
  ASSERT_TRUE(store_->CreateBucket(bucket_, "p", 3).ok());
  fault_->clear();
  diag_.Take();
}

Status MotoS3Test::Put(const std::string& key, const std::string& data) {
  return PutKey(*store_, bucket_, key, data);
}

std::string MotoS3Test::Get(const std::string& key) { return GetKey(*store_, bucket_, key); }

void MotoS3Test::PutMany(const std::vector<std::string>& keys, const std::string& data) {
  ASSERT_EQ(PutKeys(*store_, bucket_, keys, data), 0);
}

}  // namespace vesk::testing
