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
  t.bad_name = BadChunkName::kPrintAndFail;
  t.merges = true;
  t.merge_group = 1000;
  t.refused_in_delete = RefusedKeys::kPrintAndLeaveOut;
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
  t.new_bucket = [] { return testing::UniqueBucket("conformance"); };
  return t;
}
VESK_CONFORMANCE_SUITE_WINDOWS(Azblob, AzblobTarget);

}  // namespace
}  // namespace vesk
