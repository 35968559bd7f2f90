#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vesk::testing {

// An S3 server that the test command started on loopback (moto, or Ceph's
// RADOS Gateway: testing/rgw.h), as the S3-family tests take it.
struct S3Server {
  // "moto" or "rgw": names the test instances that run on it.
  std::string name;
  // "http://127.0.0.1:PORT"; empty when the server is not running.
  std::string endpoint;
  std::string access_key = "testing";
  std::string secret_key = "testing";
  // Why the server is not running: the message of the tests it skips.
  std::string missing;
  // It checks every signature (a real S3 does; moto's plain server takes
  // any).
  bool checks_signatures = false;
  // Its cluster's ceph.conf, for radosgw-admin (RADOS Gateway only).
  std::string ceph_conf;
};
inline void PrintTo(const S3Server& s, std::ostream* os) { *os << s.name; }

// A server from the variables its script exports: the endpoint, the keys
// (a server missing any of the three is not running) and the message for
// the tests that skip without it.
S3Server S3ServerFromEnv(const std::string& name, const char* endpoint_var, const char* key_var,
                         const char* secret_var, const std::string& missing);

// moto's S3 server that scripts/servers/moto.sh starts
// (VESK_TEST_S3_ENDPOINT), signatures not checked.
S3Server Moto();
// moto's signature-checking server (VESK_TEST_S3_AUTH_*): its check is
// itself wrong for some keys and queries, so use it for plain ones only.
S3Server MotoCheckingSignatures();

// The endpoint of Moto(); nullopt when it is not running.
std::optional<std::string> MotoEndpoint();

// The settings that point an S3 backend at the server with its keys.
std::map<std::string, std::string> S3Env(const S3Server& server);
// The same for moto at `endpoint` with the test keys.
std::map<std::string, std::string> MotoEnv(const std::string& endpoint);

// A bucket name nobody has used: prefix, "-", random lowercase letters.
std::string UniqueBucket(std::string_view prefix);

// Runs the command `script endpoint args` with the server's keys in its
// environment; its standard output, or nullopt when it failed.
std::optional<std::string> RunWithKeys(const S3Server& server, const std::string& script,
                                       const std::string& args);
// The same with moto's test keys.
std::optional<std::string> RunWithTestKeys(const std::string& script, const std::string& endpoint,
                                           const std::string& args);

// tests/tools/s3_peek.py: boto3, an independent S3 client, for looking at
// what the backend did (and doing what another program would).
#ifdef VESK_SOURCE_DIR
inline std::optional<std::string> S3Peek(const S3Server& server, const std::string& args) {
  return RunWithKeys(server, "python3 " VESK_SOURCE_DIR "/tests/tools/s3_peek.py", args);
}
inline std::optional<std::string> S3Peek(const std::string& endpoint, const std::string& args) {
  return RunWithTestKeys("python3 " VESK_SOURCE_DIR "/tests/tools/s3_peek.py", endpoint, args);
}
// A bucket policy under which the server refuses DeleteObject of `keys`
// (tests/tools/minio_oss_peek.py); true when it was set.
template <typename Keys>
bool DenyDeletes(const S3Server& server, const std::string& bucket, const Keys& keys) {
  std::string args = "deny-delete " + bucket;
  for (const auto& k : keys) args += " " + std::string(k);
  return RunWithKeys(server, "python3 " VESK_SOURCE_DIR "/tests/tools/minio_oss_peek.py", args)
      .has_value();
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
