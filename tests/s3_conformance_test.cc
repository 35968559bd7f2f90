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
  t.server_authority = testing::AuthorityOf(server.endpoint);
  t.make_at = [server, windows](
                  const std::string& authority,
                  std::shared_ptr<http::Transport> transport) -> std::unique_ptr<Iface> {
    testing::S3Server at = server;
    at.endpoint = testing::WithAuthority(server.endpoint, authority);
    return testing::S3StoreOn(at, std::move(transport), windows);
  };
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
