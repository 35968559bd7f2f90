#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/backends/swift/swift_impl.h"
#include "vesk/http/retry.h"
#include "vesk/http/transport.h"

namespace vesk::testing {

// The one-node Swift cluster that scripts/servers/swift.sh starts.
struct SwiftServer {
  std::string auth;  // v1 address, http://127.0.0.1:PORT/auth/v1.0
  std::string user;
  std::string key;
};

// From VESK_TEST_SWIFT_AUTH, VESK_TEST_SWIFT_USER and VESK_TEST_SWIFT_KEY;
// nullopt when the cluster is not running.
std::optional<SwiftServer> SwiftTestServer();

// The settings that point the Swift store at the cluster (v1 auth).
std::map<std::string, std::string> SwiftEnv(const SwiftServer& s);

// Retries as the Swift client makes them, with short waits.
http::RetryPolicy QuickSwiftRetries();

// A Swift store on the cluster with the given settings, its requests going
// through `transport` (null: the default one).
std::unique_ptr<SWIFTImpl> NewSwiftStore(const std::map<std::string, std::string>& env,
                                         std::shared_ptr<http::Transport> transport = nullptr);

// A v1 session on the cluster: the account's address and a token, asked
// for with curl.
struct SwiftAccount {
  std::string storage_url;
  std::string token;
};
std::optional<SwiftAccount> SwiftLogin(const SwiftServer& s);

// Runs curl with the account's token and the given arguments ("{}" in an
// argument stands for the account's address: "{}/container/name"); its
// output, or nullopt when curl failed (-f: an HTTP error is a failure).
std::optional<std::string> SwiftCurl(const SwiftAccount& a, std::vector<std::string> args);

// Passes requests on to the cluster, except that the names in `refused`
// are taken out of every bulk delete before it goes and reported back in
// its answer's Errors as "403 Forbidden", as Swift does for objects the
// token may not delete. Safe for concurrent use.
class SwiftRefusingTransport final : public http::Transport {
 public:
  SwiftRefusingTransport(std::shared_ptr<http::Transport> inner, std::set<std::string> refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  Result<http::Response> Send(const http::Request& req) override;

 private:
  std::shared_ptr<http::Transport> inner_;
  const std::set<std::string> refused_;
};

}  // namespace vesk::testing

// Skips the test when the Swift cluster is not running; else defines
// `swift_server`.
#define VESK_REQUIRE_SWIFT()                                                                   \
  const auto swift_server_opt = ::vesk::testing::SwiftTestServer();                            \
  if (!swift_server_opt) {                                                                     \
    GTEST_SKIP() << "VESK_TEST_SWIFT_AUTH is not set: start Swift (scripts/servers/swift.sh)"; \
  }                                                                                            \
  const ::vesk::testing::SwiftServer swift_server = *swift_server_opt
