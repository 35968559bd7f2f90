#pragma once

#include <map>
#include <memory>
#include <string>

#include "testing/s3_fixture.h"
#include "vesk/backends/minio/minio_impl.h"

namespace vesk::testing {

// The settings that point a MinIO backend at the moto server `endpoint`
// ("http://host:port") with test keys.
std::map<std::string, std::string> MinioEnv(const std::string& endpoint);

// A MinioImpl on the moto server, its requests going through its own
// FaultTransport and its diagnostics into diag_ (shared with the S3
// store), beside the S3 fixture's store and fresh bucket (which
// Put, Get and PutMany use: another client of the same server). Skips the
// test when moto is not running.
class MotoMinioTest : public MotoS3Test {
 protected:
  void SetUp() override;

  std::shared_ptr<FaultTransport> minio_fault_;
  std::unique_ptr<MinioImpl> minio_;
};

}  // namespace vesk::testing
