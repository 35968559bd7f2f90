#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::testing {

// The endpoint of the moto S3 server that scripts/servers/moto.sh starts
// (VESK_TEST_S3_ENDPOINT); nullopt when it is not running.
std::optional<std::string> MotoEndpoint();

// The settings that point an S3 backend at `endpoint` with test keys.
std::map<std::string, std::string> MotoEnv(const std::string& endpoint);

// A bucket name nobody has used: prefix, "-", random lowercase letters.
std::string UniqueBucket(std::string_view prefix);

// Runs the command `script endpoint args` with the test keys in its
// environment; its standard output, or nullopt when it failed.
std::optional<std::string> RunWithTestKeys(const std::string& script, const std::string& endpoint,
                                           const std::string& args);

// tests/tools/s3_peek.py: boto3, an independent S3 client, for looking at
// what the backend did (and doing what another program would).
#ifdef VESK_SOURCE_DIR
inline std::optional<std::string> S3Peek(const std::string& endpoint, const std::string& args) {
  return RunWithTestKeys("python3 " VESK_SOURCE_DIR "/tests/tools/s3_peek.py", endpoint, args);
}
#endif

}  // namespace vesk::testing

// Skips the test when the moto server is not running; else defines
// `moto_endpoint`.
#define VESK_REQUIRE_MOTO()                                                                   \
  const auto moto_endpoint_opt = ::vesk::testing::MotoEndpoint();                             \
  if (!moto_endpoint_opt) {                                                                   \
    GTEST_SKIP() << "VESK_TEST_S3_ENDPOINT is not set: start moto (scripts/servers/moto.sh)"; \
  }                                                                                           \
  const std::string moto_endpoint = *moto_endpoint_opt
