#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/diagnostic_lines.h"
#include "testing/fault_transport.h"
#include "testing/map_env.h"
#include "testing/moto.h"
#include "vesk/backends/s3/s3_impl.h"

namespace vesk::testing {

// Retries as the S3 client makes them, with short waits.
http::RetryPolicy QuickS3Retries();

// An S3Impl on the moto server with a fresh bucket (life span 3 days, made
// by CreateBucket), its requests going through a FaultTransport and its
// diagnostics into diag_. Skips the test when moto is not running.
class MotoS3Test : public ::testing::Test {
 protected:
  void SetUp() override;

  // Uploads data under key (ChunkName) into bucket_.
  Status Put(const std::string& key, const std::string& data);
  // The object's bytes, or the failure's text.
  std::string Get(const std::string& key);
  // Uploads keys with a few threads at once.
  void PutMany(const std::vector<std::string>& keys, const std::string& data = "x");

  std::string endpoint_;
  DiagnosticLines diag_;
  std::shared_ptr<FaultTransport> fault_;
  std::unique_ptr<S3Impl> store_;
  std::string bucket_;
};

}  // namespace vesk::testing
