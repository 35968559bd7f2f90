#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fault_transport.h"
#include "vesk/backends/gcs/gcs_impl.h"

namespace vesk::testing {

// The endpoint of the fake Cloud Storage server that scripts/servers/gcs.sh
// starts (VESK_TEST_GCS_ENDPOINT); nullopt when it is not running.
std::optional<std::string> GcsEndpoint();

// The settings that point a GCSImpl at `endpoint` (STORAGE_EMULATOR_HOST,
// K8S_REGION "us-test1"); the metadata server is loopback port 1.
std::map<std::string, std::string> GcsEnv(const std::string& endpoint);

// Retries as the store makes them, with short waits.
http::RetryPolicy QuickGcsRetries();

// The fake server's controls: faults for one bucket or project (see
// scripts/servers/gcs_server.py), and the requests that touched it.
void SetGcsFaults(const std::string& endpoint, const nlohmann::json& faults);
nlohmann::json GcsLog(const std::string& endpoint, const std::string& scope);

// A GCSImpl on the fake server with a fresh bucket (made by CreateBucket in
// project "vesk-test"), its requests going through a FaultTransport. Skips
// the test when the server is not running.
class FakeGcsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::unique_ptr<GCSImpl> NewStore(std::map<std::string, std::string> extra = {});
  Status Put(const std::string& key, const std::string& data);
  std::string Get(const std::string& key);
  // Uploads keys with a few threads at once.
  void PutMany(const std::vector<std::string>& keys, const std::string& data = "x");
  // Requests of the bucket's log whose "op" is op.
  std::vector<nlohmann::json> Logged(const std::string& op);

  std::string endpoint_;
  std::shared_ptr<FaultTransport> fault_;
  std::unique_ptr<GCSImpl> store_;
  std::string bucket_;
};

}  // namespace vesk::testing
