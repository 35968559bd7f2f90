/*
 * Builds S3 stores for tests with retry waits cut to a 10 ms base delay, and prepares the per-test
 * server, bucket and store of the fixture. SetUp() must succeed before Put(), Get() and PutMany(),
 * which hand store_ and bucket_ to the shared upload and download helpers.
 */
#include "testing/s3_fixture.h"

#include "testing/store_io.h"

namespace vesk::testing {

http::RetryPolicy QuickS3Retries() {
  http::RetryPolicy p = s3::DefaultS3RetryPolicy();
  p.base_delay = std::chrono::milliseconds(10);
  return p;
}

StoreOptions QuickS3Options(std::shared_ptr<http::Transport> transport) {
  StoreOptions o;
  o.transport = std::move(transport);
  o.retry = QuickS3Retries();
  return o;
}

std::unique_ptr<S3Impl> S3StoreOn(const S3Server& server,
                                  std::shared_ptr<http::Transport> transport,
                                  std::optional<int> list_windows) {
  StoreOptions o = QuickS3Options(std::move(transport));
  o.list_windows = list_windows;
  Result<std::unique_ptr<S3Impl>> store = newS3Impl(MapEnv(S3Env(server)), o);
  // Null when the store cannot be made; the reason is dropped, so the caller must check the
  // pointer.
  return store.ok() ? std::move(*store) : nullptr;
}

void S3ServerTest::SetUp() {
  server_ = GetParam();
  // The skip returns from here, so store_ stays null and the test body does not run.
  if (server_.endpoint.empty()) GTEST_SKIP() << server_.missing;
  endpoint_ = server_.endpoint;
  fault_ = std::make_shared<FaultTransport>(http::DefaultTransport());
  StoreOptions o = QuickS3Options(fault_);
  o.diagnostics = diag_.Sink();
  Result<std::unique_ptr<S3Impl>> store = newS3Impl(MapEnv(S3Env(server_)), o);
  ASSERT_TRUE(store.ok()) << store.status().message();
  store_ = std::move(*store);
  bucket_ = UniqueBucket("vesk");
  Status made = store_->CreateBucket(bucket_, "p", kFixtureBucketDays);
  ASSERT_TRUE(made.ok()) << made.message();
  // Done last, so that the test body does not start with what making the bucket left in either.
  fault_->clear();
  diag_.Take();
}

Status S3ServerTest::Put(const std::string& key, const std::string& data) {
  return PutKey(*store_, bucket_, key, data);
}

std::string S3ServerTest::Get(const std::string& key) { return GetKey(*store_, bucket_, key); }

void S3ServerTest::PutMany(const std::vector<std::string>& keys, const std::string& data) {
  ASSERT_EQ(PutKeys(*store_, bucket_, keys, data), 0);
}

}  // namespace vesk::testing
