// The Iface conformance suite against SWIFTImpl on the one-node Swift
// cluster.

#include "testing/conformance.h"
#include "testing/moto.h"
#include "testing/swift_fixture.h"

namespace vesk {
namespace {

testing::ConformanceTarget SwiftTarget(int windows) {
  testing::ConformanceTarget t;
  t.name = "swift";
  t.project = "conformance";
  const auto server = testing::SwiftTestServer();
  if (!server) return t;  // no make: the suite skips
  // The setting from the environment, as the programs read it.
  auto env = testing::SwiftEnv(*server);
  env["STORAGE_LIST_WINDOWS"] = std::to_string(windows);
  t.make = [env]() -> std::unique_ptr<Iface> { return testing::NewSwiftStore(env); };
  t.make_refusing = [env](const std::set<std::string>& refused) -> std::unique_ptr<Iface> {
    return testing::NewSwiftStore(
        env, std::make_shared<testing::SwiftRefusingTransport>(http::DefaultTransport(), refused));
  };
  // Authenticating at another address gives a storage URL there too.
  t.server_authority = testing::AuthorityOf(server->auth);
  t.make_at = [env, auth = server->auth](
                  const std::string& authority,
                  std::shared_ptr<http::Transport> transport) -> std::unique_ptr<Iface> {
    auto at = env;
    at["ST_AUTH"] = testing::WithAuthority(auth, authority);
    return testing::NewSwiftStore(at, std::move(transport));
  };
  // ListBuckets only reports the project's containers.
  t.new_bucket = [] { return testing::UniqueBucket("conformance-oska"); };
  return t;
}

VESK_CONFORMANCE_SUITE_WINDOWS(Swift, SwiftTarget);

}  // namespace
}  // namespace vesk
