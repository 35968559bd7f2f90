#include "testing/minio_fixture.h"

namespace vesk::testing {

std::map<std::string, std::string> MinioEnv(const std::string& endpoint) {
  const auto scheme_end = endpoint.find("://");
  return {{"STORAGE_MEDIA_TYPE", "minio"},
          {"MINIO_ENDPOINT",
           scheme_end == std::string::npos ? endpoint : endpoint.substr(scheme_end + 3)},
          {"MINIO_ACCESS_KEY", "testing"},
          {"MINIO_SECRET_KEY", "testing"}};
}

void MotoMinioTest::SetUp() {
  MotoS3Test::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  minio_fault_ = std::make_shared<FaultTransport>(http::DefaultTransport());
  StoreOptions o;
  o.transport = minio_fault_;
  o.retry = QuickS3Retries();
  o.diagnostics = diag_.Sink();
  auto store = newMinioImpl(MapEnv(MinioEnv(endpoint_)), o);
  ASSERT_TRUE(store.ok()) << store.status().message();
  minio_ = std::move(*store);
}

}  // namespace vesk::testing
