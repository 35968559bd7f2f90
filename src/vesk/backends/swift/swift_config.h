#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/auth/swift_auth.h"
#include "vesk/base/env.h"
#include "vesk/base/status.h"

namespace vesk::swift {

// Everything the Swift client takes from the environment.
struct SwiftConfig {
  auth::SwiftAuthSettings auth;
  // Pre-authenticated: the account's address and a token for it
  // (OS_STORAGE_URL, OS_AUTH_TOKEN). With credentials as well, a refused
  // token is renewed through them; the storage address then stays this one.
  std::string storage_url;
  std::string token;
  // How often a failed request that may succeed later is sent again.
  int retries = 2;
  std::string user_agent = "vesk";
  // What SWIFT_CONNECT_TIMEOUT and SWIFT_TIMEOUT said; the store runs with
  // an hour for a whole request instead (see SWIFTImpl).
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{60000};
};

// The client's own settings besides the OpenStack variables.
inline constexpr const char* kRetriesVar = "SWIFT_RETRIES";
inline constexpr const char* kUserAgentVar = "SWIFT_USER_AGENT";
inline constexpr const char* kConnectTimeoutVar = "SWIFT_CONNECT_TIMEOUT";
inline constexpr const char* kTimeoutVar = "SWIFT_TIMEOUT";
inline constexpr const char* kInternalVar = "SWIFT_INTERNAL";

// Fills a SwiftConfig from the OpenStack client variables, in their
// conventional order, where a setting already filled is kept (of two
// variables for one setting the earlier one wins): OS_USER_DOMAIN_NAME,
// OS_USER_DOMAIN_ID, OS_USERNAME, OS_USER_ID, OS_PASSWORD, OS_AUTH_URL,
// SWIFT_RETRIES, SWIFT_USER_AGENT, SWIFT_CONNECT_TIMEOUT, SWIFT_TIMEOUT,
// OS_REGION_NAME, ST_AUTH_VERSION, SWIFT_INTERNAL, OS_TENANT_NAME,
// OS_PROJECT_NAME, OS_TENANT_ID, OS_PROJECT_ID, OS_ENDPOINT_TYPE,
// OS_PROJECT_DOMAIN_NAME, OS_PROJECT_DOMAIN_ID, OS_TRUST_ID, OS_STORAGE_URL,
// OS_AUTH_TOKEN, ST_KEY, ST_USER, ST_AUTH. A value that cannot be read fails
// with "failed to read env var \"NAME\": why".
Result<SwiftConfig> SwiftConfigFromEnv(const EnvLookup& env);

// A duration in Go's notation, as OpenStack tools write them: "90s",
// "1m30s", "1.5h", "250ms" (units ns, us, µs, ms, s, m, h; a bare "0").
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace vesk::swift
