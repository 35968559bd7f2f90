// The Iface conformance suite against SWIFTImpl on the one-node Swift
// cluster.

#include "testing/conformance.h"
#include "testing/moto.h"
#include "testing/swift_fixture.h"

namespace vesk {
namespace {

testing::ConformanceTarget SwiftTarget() {
  testing::ConformanceTarget t;
  t.name = "swift";
  t.project = "conformance";
  t.bad_name = BadChunkName::kFail;
  t.mask_listing = true;
  t.merges = true;
  t.merge_group = 1000;
  const auto server = testing::SwiftTestServer();
  if (!server) return t;  // no make: the suite skips
  t.make = [s = *server]() -> std::unique_ptr<Iface> {
    return testing::NewSwiftStore(testing::SwiftEnv(s));
  };
  t.make_refusing = [s = *server](const std::set<std::string>& refused) -> std::unique_ptr<Iface> {
    return testing::NewSwiftStore(
        testing::SwiftEnv(s),
        std::make_shared<testing::SwiftRefusingTransport>(http::DefaultTransport(), refused));
  };
  // ListBuckets only reports the project's containers.
  t.new_bucket = [] { return testing::UniqueBucket("conformance-oska"); };
  return t;
}

VESK_CONFORMANCE_SUITE(Swift, SwiftTarget);

}  // namespace
}  // namespace vesk
