#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "testing/s3_fixture.h"
#include "vesk/backends/minio/minio_impl.h"

namespace vesk::testing {

// The settings that point a MinIO backend at the server with its keys.
std::map<std::string, std::string> MinioEnv(const S3Server& server);
// The same for moto at `endpoint` ("http://host:port") with the test keys.
std::map<std::string, std::string> MinioEnv(const std::string& endpoint);

// A MinioImpl on the server with quick retries, through `transport` when
// given.
std::unique_ptr<MinioImpl> MinioStoreOn(const S3Server& server,
                                        std::shared_ptr<http::Transport> transport = nullptr,
                                        std::optional<int> list_windows = std::nullopt);

// A MinioImpl on the server of the test's parameter, its requests going
// through its own FaultTransport and its diagnostics into diag_ (shared
// with the S3 store), beside the S3 fixture's store and fresh bucket (which
// Put, Get and PutMany use: another client of the same server). Skips the
// test when the server is not running.
class MinioServerTest : public S3ServerTest {
 protected:
  void SetUp() override;
#ifdef VESK_SOURCE_DIR
  // tests/tools/minio_oss_peek.py on the server.
  std::optional<std::string> MinioPeek(const std::string& args) const {
    return RunWithKeys(server_, "python3 " VESK_SOURCE_DIR "/tests/tools/minio_oss_peek.py", args);
  }
#endif

  std::shared_ptr<FaultTransport> minio_fault_;
  std::unique_ptr<MinioImpl> minio_;
};

}  // namespace vesk::testing
