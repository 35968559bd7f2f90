/*
 * Turns an S3Server into settings for a MinIO backend and builds stores from them, with options
 * taken from the S3 fixture's quick-retry helper.
 */
#include "testing/minio_fixture.h"

namespace vesk::testing {

std::map<std::string, std::string> MinioEnv(const S3Server& server) {
  const std::string& endpoint = server.endpoint;
  const auto scheme_end = endpoint.find("://");
  return {{"STORAGE_MEDIA_TYPE", "minio"},
          {"MINIO_ENDPOINT",
           scheme_end == std::string::npos ? endpoint : endpoint.substr(scheme_end + 3)},
          {"MINIO_ACCESS_KEY", server.access_key},
          {"MINIO_SECRET_KEY", server.secret_key}};
}

std::map<std::string, std::string> MinioEnv(const std::string& endpoint) {
  // Moto() is called for its default keys; the endpoint it read from the environment is replaced.
  S3Server s = Moto();
  s.endpoint = endpoint;
  return MinioEnv(s);
}

std::unique_ptr<MinioImpl> MinioStoreOn(const S3Server& server,
                                        std::shared_ptr<http::Transport> transport,
                                        std::optional<int> list_windows) {
  StoreOptions o = QuickS3Options(std::move(transport));
  o.list_windows = list_windows;
  auto store = newMinioImpl(MapEnv(MinioEnv(server)), o);
  // A store that could not be built comes back as null, without its status.
  return store.ok() ? std::move(*store) : nullptr;
}

void MinioServerTest::SetUp() {
  S3ServerTest::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that call, so it has to be tested
  // here before server_ is used.
  if (IsSkipped() || HasFatalFailure()) return;
  minio_fault_ = std::make_shared<FaultTransport>(http::DefaultTransport());
  StoreOptions o = QuickS3Options(minio_fault_);
  o.diagnostics = diag_.Sink();
  auto store = newMinioImpl(MapEnv(MinioEnv(server_)), o);
  ASSERT_TRUE(store.ok()) << store.status().message();
  minio_ = std::move(*store);
}

}  // namespace vesk::testing
