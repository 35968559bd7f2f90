// The Iface conformance suite against S3Impl on moto's S3 server.

#include "testing/conformance.h"
#include "testing/map_env.h"
#include "testing/moto.h"
#include "testing/refusing_transport.h"
#include "testing/s3_fixture.h"

namespace vesk {
namespace {

testing::ConformanceTarget S3Target(int windows) {
  testing::ConformanceTarget t;
  t.name = "s3";
  t.project = "conformance";
  t.bad_name = BadChunkName::kPrintAndSkipWindow;
  t.mask_listing = true;
  t.merges = true;
  const auto endpoint = testing::MotoEndpoint();
  if (!endpoint) return t;  // no make: the suite skips
  t.make = [ep = *endpoint, windows]() -> std::unique_ptr<Iface> {
    StoreOptions o;
    o.retry = testing::QuickS3Retries();
    o.list_windows = windows;
    return newS3Impl(testing::MapEnv(testing::MotoEnv(ep)), o);
  };
  t.make_refusing = [ep = *endpoint,
                     windows](const std::set<std::string>& refused) -> std::unique_ptr<Iface> {
    StoreOptions o;
    o.retry = testing::QuickS3Retries();
    o.list_windows = windows;
    o.transport = std::make_shared<testing::RefusingTransport>(http::DefaultTransport(), refused);
    return newS3Impl(testing::MapEnv(testing::MotoEnv(ep)), o);
  };
  t.merge_group = 10000;
  // ListBuckets only reports the project's buckets.
  t.new_bucket = [] { return testing::UniqueBucket("conformance-oska"); };
  return t;
}

VESK_CONFORMANCE_SUITE_WINDOWS(S3, S3Target);

}  // namespace
}  // namespace vesk
