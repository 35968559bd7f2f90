#pragma once

#include <string>
#include <string_view>

#include "vesk/base/status.h"
#include "vesk/http/message.h"

// OpenStack Swift authentication: the request that asks for a token and the
// reading of its answer, for the three versions Swift deployments use —
// v1 (Swift's own auth, e.g. tempauth), Keystone v2.0 and Keystone v3
// (password method). Pure functions: the caller sends the request.
namespace vesk::auth {

// What the OpenStack environment says about the identity to log in with.
struct SwiftAuthSettings {
  // 1, 2 or 3; 0 takes it from the auth address (".../v3" is 3, ".../v2.0"
  // is 2, anything else 1).
  int version = 0;
  std::string auth_url;
  std::string user_name;
  std::string user_id;
  std::string password;
  std::string user_domain_name;
  std::string user_domain_id;
  std::string tenant;     // project name
  std::string tenant_id;  // project id
  std::string tenant_domain_name;
  std::string tenant_domain_id;
  std::string trust_id;
  std::string region;
  // "public", "internal" or "admin" (also "publicURL", ...); empty: public.
  std::string endpoint_type;
  // Take the internal endpoint whatever endpoint_type says.
  bool internal = false;
};

// Where the account lives and the token that opens it.
struct SwiftSession {
  std::string storage_url;
  std::string token;
};

// The version that settings authenticate with (resolves 0).
int SwiftAuthVersion(const SwiftAuthSettings& s);

// The token request: v1 a GET with X-Auth-User / X-Auth-Key; v2 a POST of
// passwordCredentials to <auth>/tokens; v3 a POST of the password method,
// scoped to the project (or the trust), to <auth>/auth/tokens. Fails on
// settings that cannot form a request (no address, no user).
Result<http::Request> SwiftAuthRequest(const SwiftAuthSettings& s);

// Reads the answer to SwiftAuthRequest: v1 from X-Storage-Url and
// X-Auth-Token, v2 from the token and the service catalog, v3 from
// X-Subject-Token and the catalog. Of the catalog the "object-store"
// endpoints count, of those the one of the settings' region (any when no
// region is set) and interface. A failed answer gives "Swift authentication
// failed: ..." with its HTTP status kept.
Result<SwiftSession> SwiftAuthAnswer(const SwiftAuthSettings& s, int http_status,
                                     const http::Headers& headers, std::string_view body);

}  // namespace vesk::auth
