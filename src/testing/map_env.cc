#include "testing/map_env.h"

namespace vesk::testing {

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  // Tests never reach the instance metadata address: a test that wants the
  // service names its loopback fake.
  if (!vars.count("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
  }
  // Nor Google's metadata server: port 1 of loopback refuses at once.
  vars.emplace("GCE_METADATA_HOST", "127.0.0.1:1");
  return [vars = std::move(vars)](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vesk::testing
