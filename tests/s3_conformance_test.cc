// The Iface conformance suite against S3Impl on moto's S3 server and on
// Ceph's RADOS Gateway.

#include "testing/conformance.h"
#include "testing/s3_fixture.h"

namespace vesk {
namespace {

testing::ConformanceTarget S3Target(const testing::S3Server& server, int windows) {
  testing::ConformanceTarget t;
  t.name = server.name == "moto" ? "s3" : "s3_" + server.name;
  t.project = "conformance";
  t.bucket_days = testing::kFixtureBucketDays;
  // ListBuckets only reports the project's buckets.
  t.new_bucket = [] { return testing::UniqueBucket("conformance-oska"); };
  if (server.endpoint.empty()) return t;  // no make: the suite skips
  t.make = [server, windows]() -> std::unique_ptr<Iface> {
    return testing::S3StoreOn(server, nullptr, windows);
  };
  testing::SetOutageAddress(
      t, server,
      [windows](const testing::S3Server& at, std::shared_ptr<http::Transport> transport) {
        return testing::S3StoreOn(at, std::move(transport), windows);
      });
  testing::SetRefusals(t, server, [server, windows](std::shared_ptr<http::Transport> transport) {
    return testing::S3StoreOn(server, std::move(transport), windows);
  });
  return t;
}

testing::ConformanceTarget OnMoto(int windows) { return S3Target(testing::Moto(), windows); }
testing::ConformanceTarget OnRgw() { return S3Target(testing::Rgw(), kDefaultListWindows); }

VESK_CONFORMANCE_SUITE_WINDOWS(S3, OnMoto);
VESK_CONFORMANCE_SUITE(S3Rgw, OnRgw);

}  // namespace
}  // namespace vesk
