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
  t.bad_name = BadChunkName::kFail;
  t.mask_listing = true;
  t.merges = true;
  t.merge_group = 1000;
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
  // ListBuckets only reports the project's containers.
  t.new_bucket = [] { return testing::UniqueBucket("conformance-oska"); };
  return t;
}

VESK_CONFORMANCE_SUITE_WINDOWS(Swift, SwiftTarget);

}  // namespace
}  // namespace vesk
