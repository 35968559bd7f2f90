// AzblobImpl against Azurite (VESK_TEST_AZURITE_ENDPOINT, started by
// scripts/servers/azurite.sh): the Iface conformance suite, and what the
// Blob service adds to it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/azurite.h"
#include "testing/conformance.h"
#include "testing/moto.h"
#include "testing/refusing_transport.h"

namespace vesk {
namespace {

testing::ConformanceTarget AzblobTarget(int windows) {
  testing::ConformanceTarget t;
  t.name = "azblob";
  const auto server = testing::AzuriteServer();
  if (!server) return t;  // no make: the suite skips
  t.make = [s = *server, windows]() -> std::unique_ptr<Iface> {
    return testing::MakeAzblob(s, nullptr, {}, windows);
  };
  t.make_refusing = [s = *server,
                     windows](const std::set<std::string>& refused) -> std::unique_ptr<Iface> {
    return testing::MakeAzblob(
        s, std::make_shared<testing::RefusingTransport>(testing::AzuriteTransport(s), refused), {},
        windows);
  };
  t.server_authority = testing::AuthorityOf(server->endpoint);
  t.ca_file = server->ca_file;
  t.make_at = [s = *server, windows](
                  const std::string& authority,
                  std::shared_ptr<http::Transport> transport) -> std::unique_ptr<Iface> {
    testing::Azurite at = s;
    at.endpoint = testing::WithAuthority(s.endpoint, authority);
    return testing::MakeAzblob(at, std::move(transport), {}, windows);
  };
  t.new_bucket = [] { return testing::UniqueBucket("conformance"); };
  // Each deletion call has 16 blobs in flight, a merge 16 block copies.
  t.concurrent_streams = 2;
  return t;
}
VESK_CONFORMANCE_SUITE_WINDOWS(Azblob, AzblobTarget);

}  // namespace
}  // namespace vesk
