/*
 * Supplies what tests need to use a moto S3 server: its endpoint from the environment, matching
 * store settings, fresh bucket names and a way to run scripts with the test keys.
 */
#include "testing/moto.h"

#include <cstdio>
#include <cstdlib>

#include "testing/process.h"
#include "vesk/base/random.h"

namespace vesk::testing {

std::optional<std::string> MotoEndpoint() {
  const char* v = std::getenv("VESK_TEST_S3_ENDPOINT");
  // An empty variable counts as unset.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::map<std::string, std::string> MotoEnv(const std::string& endpoint) {
  return {{"STORAGE_MEDIA_TYPE", "aws.s3"},
          {"AWS_ENDPOINT_URL_S3", endpoint},
          {"AWS_ACCESS_KEY_ID", "testing"},
          {"AWS_SECRET_ACCESS_KEY", "testing"}};
}

std::string UniqueBucket(std::string_view prefix) {
  std::string out(prefix);
  out += "-";
  int64_t r = RandomInt63();
  // Takes twelve base-26 digits, lowest first; 26^12 is about 9.5e16, which fits well within 63
  // bits.
  for (int i = 0; i < 12; ++i) {
    out.push_back(static_cast<char>('a' + r % 26));
    r /= 26;
  }
  return out;
}

std::optional<std::string> RunWithTestKeys(const std::string& script, const std::string& endpoint,
                                           const std::string& args) {
  // Set as a prefix, the keys reach this command only and leave the test's own environment alone.
  const std::string cmd = "AWS_ACCESS_KEY_ID=testing AWS_SECRET_ACCESS_KEY=testing " + script +
                          " " + endpoint + " " + args;
  return CommandOutput(cmd);
}

}  // namespace vesk::testing
