#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/conformance.h"
#include "testing/diagnostic_lines.h"
#include "testing/fault_transport.h"
#include "testing/map_env.h"
#include "testing/moto.h"
#include "testing/refusing_transport.h"
#include "testing/rgw.h"
#include "vesk/backends/s3/s3_impl.h"

namespace vesk::testing {

// Retries as the S3 client makes them, with short waits.
http::RetryPolicy QuickS3Retries();
// The options of the S3-family stores the fixtures make: `transport`, with
// QuickS3Retries.
StoreOptions QuickS3Options(std::shared_ptr<http::Transport> transport);

// The life span, in days, of the buckets the S3-family fixtures make. The
// life-span test runs the RADOS Gateway's lifecycle processing, for every
// bucket of the cluster, with a "day" of 10 s: a bucket of a test running
// beside it must outlive that by far.
inline constexpr int64_t kFixtureBucketDays = 3000;

// An S3Impl on the server of the test's parameter (moto or the RADOS
// Gateway) with a fresh bucket (life span kFixtureBucketDays, made by
// CreateBucket), its requests going through a FaultTransport and its
// diagnostics into diag_. Skips the test when the server is not running.
// VESK_ON_S3_SERVERS instantiates a suite of it.
class S3ServerTest : public ::testing::TestWithParam<S3Server> {
 protected:
  void SetUp() override;

  // Uploads data under key (ChunkName) into bucket_.
  Status Put(const std::string& key, const std::string& data);
  // The object's bytes, or the failure's text.
  std::string Get(const std::string& key);
  // Uploads keys with a few threads at once.
  void PutMany(const std::vector<std::string>& keys, const std::string& data = "x");
#ifdef VESK_SOURCE_DIR
  // tests/tools/s3_peek.py on the server.
  std::optional<std::string> Peek(const std::string& args) const { return S3Peek(server_, args); }
#endif

  S3Server server_;
  std::string endpoint_;
  DiagnosticLines diag_;
  std::shared_ptr<FaultTransport> fault_;
  std::unique_ptr<S3Impl> store_;
  std::string bucket_;
};

// An S3Impl on the server with the test keys and quick retries, through
// `transport` when given.
std::unique_ptr<S3Impl> S3StoreOn(const S3Server& server,
                                  std::shared_ptr<http::Transport> transport = nullptr,
                                  std::optional<int> list_windows = std::nullopt);

#ifdef VESK_SOURCE_DIR
// Sets how the conformance suite makes a store of `server` refuse to
// delete keys: on a server that checks signatures by a bucket policy (a
// rewritten request would no longer match its signature), elsewhere by a
// RefusingTransport. make builds the store, through the transport given.
template <typename Make>
void SetRefusals(ConformanceTarget& t, const S3Server& server, Make make) {
  if (server.checks_signatures) {
    t.refuse_on_server = [server](const std::string& bucket, const std::set<std::string>& keys) {
      return DenyDeletes(server, bucket, keys);
    };
    t.make_refusing = [make](const std::set<std::string>&) -> std::unique_ptr<Iface> {
      return make(nullptr);
    };
  } else {
    t.make_refusing = [make](const std::set<std::string>& refused) -> std::unique_ptr<Iface> {
      return make(std::make_shared<RefusingTransport>(http::DefaultTransport(), refused));
    };
  }
}

// Sets how the outage cases of the conformance suite reach `server` at
// another address: make builds the store for a server record and a
// transport.
template <typename Make>
void SetOutageAddress(ConformanceTarget& t, const S3Server& server, Make make) {
  t.server_authority = AuthorityOf(server.endpoint);
  t.make_at = [server, make](const std::string& authority,
                             std::shared_ptr<http::Transport> transport) -> std::unique_ptr<Iface> {
    S3Server at = server;
    at.endpoint = WithAuthority(server.endpoint, authority);
    return make(at, std::move(transport));
  };
}
#endif

}  // namespace vesk::testing

// Runs the tests of `suite` (a test fixture parameterised by S3Server) on
// moto and on the RADOS Gateway: instances named ".../moto" and ".../rgw".
#define VESK_ON_S3_SERVERS(suite)                                                               \
  INSTANTIATE_TEST_SUITE_P(S3Servers, suite, ::testing::ValuesIn(::vesk::testing::S3Servers()), \
                           [](const auto& info) { return info.param.name; })
// Runs the tests of `suite` on the servers that check signatures: moto's
// checking server (plain keys and queries only: its own check is wrong for
// others) and the RADOS Gateway.
#define VESK_ON_CHECKING_S3_SERVERS(suite)                                                  \
  INSTANTIATE_TEST_SUITE_P(                                                                 \
      CheckingServers, suite,                                                               \
      ::testing::Values(::vesk::testing::MotoCheckingSignatures(), ::vesk::testing::Rgw()), \
      [](const auto& info) { return info.param.name; })
