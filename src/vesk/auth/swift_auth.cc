/*
 * Builds the request that logs in to OpenStack Swift and turns its answer into a storage address
 * and a token. SwiftAuthRequest and SwiftAuthAnswer each work out the protocol version from the
 * settings, so both must be given the same ones, or the answer is read in the wrong format.
 * Version 1 works with headers alone. Versions 2 and 3 post a JSON body and find the storage
 * address in the returned service catalog through PickEndpoint, which takes a small function for
 * the endpoint layout of each version.
 */
#include "vesk/auth/swift_auth.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vesk/http/url.h"

namespace vesk::auth {
namespace {

using nlohmann::json;

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// For answers with a failing HTTP status, which stays in the Status; 401 reads "Swift
// authentication failed: Unauthorized (status code: 401)".
Status AuthFailure(int http_status, std::string_view why) {
  return Status::Remote(
      http_status, "",
      fmt::format("Swift authentication failed: {} (status code: {})", why, http_status));
}

// For answers with a 2xx status whose content cannot be used, so there is no failing HTTP status
// to pass on.
Status BadAnswer(std::string_view why) {
  return Status(StatusCode::kRemote, fmt::format("Swift authentication: {}", why));
}

// "public", "internal" or "admin" from the settings.
std::string Interface(const SwiftAuthSettings& s) {
  // The internal flag is tested first and so wins over endpoint_type.
  if (s.internal) return "internal";
  std::string t = s.endpoint_type;
  // Both spellings end up the same: "internalURL" loses three characters and becomes "internal".
  // The v2 reader appends "URL" again.
  if (EndsWith(t, "URL")) t.resize(t.size() - 3);
  return t.empty() ? "public" : t;
}

// {"name": ..} or {"id": ..} of a domain; null when neither is set.
json Domain(const std::string& name, const std::string& id) {
  // An id wins over a name when both are set, since an id is unique by itself.
  if (!id.empty()) return json{{"id", id}};
  if (!name.empty()) return json{{"name", name}};
  return nullptr;
}

json V2Body(const SwiftAuthSettings& s) {
  json auth = {{"passwordCredentials", {{"username", s.user_name}, {"password", s.password}}}};
  // Tenant name and id are each sent only when set; with neither, the request names no tenant.
  if (!s.tenant.empty()) auth["tenantName"] = s.tenant;
  if (!s.tenant_id.empty()) auth["tenantId"] = s.tenant_id;
  return json{{"auth", auth}};
}

json V3Body(const SwiftAuthSettings& s) {
  json user = json::object();
  // A user id identifies the user without a domain. A bare name is unique only within one, so the
  // else branch always sends a domain, "Default" if the settings name none.
  if (!s.user_id.empty()) {
    user["id"] = s.user_id;
  } else {
    user["name"] = s.user_name;
    json d = Domain(s.user_domain_name, s.user_domain_id);
    user["domain"] = d.is_null() ? json{{"name", "Default"}} : d;
  }
  user["password"] = s.password;
  json auth = {{"identity", {{"methods", {"password"}}, {"password", {{"user", user}}}}}};
  // Only one scope is sent: the trust first, then the project id, then the project name. With none
  // of them set the request carries no scope.
  if (!s.trust_id.empty()) {
    auth["scope"] = {{"OS-TRUST:trust", {{"id", s.trust_id}}}};
  } else if (!s.tenant_id.empty()) {
    auth["scope"] = {{"project", {{"id", s.tenant_id}}}};
  } else if (!s.tenant.empty()) {
    json project = {{"name", s.tenant}};
    json d = Domain(s.tenant_domain_name, s.tenant_domain_id);
    // A project name needs a domain too. It falls back from the project's own domain to the user's
    // and then to "Default", so setting only the user's domain covers both.
    if (d.is_null()) d = Domain(s.user_domain_name, s.user_domain_id);
    project["domain"] = d.is_null() ? json{{"name", "Default"}} : d;
    auth["scope"] = {{"project", project}};
  }
  return json{{"auth", auth}};
}

// The object-store endpoint of a catalog. `url_of` reads an endpoint's
// address for the interface (empty: not this interface).
Result<std::string> PickEndpoint(
    const SwiftAuthSettings& s, const json& catalog,
    const std::function<std::string(const json& endpoint, const std::string& iface)>& url_of) {
  const std::string iface = Interface(s);
  // A missing catalog arrives here as null, skips the loop and ends in the error below.
  if (catalog.is_array()) {
    for (const json& service : catalog) {
      if (!service.is_object() || service.value("type", "") != "object-store") continue;
      const json& endpoints = service.contains("endpoints") ? service["endpoints"] : json();
      if (!endpoints.is_array()) continue;
      for (const json& e : endpoints) {
        if (!e.is_object()) continue;
        // The region may stand in either field, so an endpoint is skipped only when neither
        // matches.
        if (!s.region.empty() && e.value("region", "") != s.region &&
            e.value("region_id", "") != s.region) {
          continue;
        }
        std::string url = url_of(e, iface);
        // The first match in catalog order wins; an empty address means the endpoint lacks this
        // interface, and the search goes on.
        if (!url.empty()) return url;
      }
    }
  }
  return BadAnswer(
      fmt::format("the catalog has no object-store endpoint with interface '{}'{}", iface,
                  s.region.empty() ? std::string() : fmt::format(" in region '{}'", s.region)));
}

// Gives the string under key, or "" when j is not an object, the key is absent or its value is not
// a string, so callers need only one test for empty.
std::string StringAt(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

}  // namespace

int SwiftAuthVersion(const SwiftAuthSettings& s) {
  if (s.version != 0) return s.version;
  // Slashes go first so that an address ending in "/v3/" still counts as version 3.
  const std::string url = TrimSlashes(s.auth_url);
  if (EndsWith(url, "/v3")) return 3;
  if (EndsWith(url, "/v2.0") || EndsWith(url, "/v2")) return 2;
  return 1;
}

Result<http::Request> SwiftAuthRequest(const SwiftAuthSettings& s) {
  if (s.auth_url.empty()) {
    return InvalidArgument("Swift: no authentication address (OS_AUTH_URL or ST_AUTH)");
  }
  const int version = SwiftAuthVersion(s);
  if (version < 1 || version > 3) {
    return InvalidArgument(fmt::format("Swift: unknown authentication version {}", version));
  }
  // Only version 3 can log in by user id, so the other versions need a name even when an id is
  // set.
  if (s.user_name.empty() && (version != 3 || s.user_id.empty())) {
    return InvalidArgument("Swift: no user name (OS_USERNAME or ST_USER)");
  }
  std::string url = s.auth_url;
  // Trimming first avoids a double slash: an address ending in "/v3/" becomes
  // ".../v3/auth/tokens".
  if (version == 2) url = TrimSlashes(url) + "/tokens";
  if (version == 3) url = TrimSlashes(url) + "/auth/tokens";
  auto parsed = http::ParseUrl(url);
  if (!parsed) {
    return InvalidArgument(fmt::format(
        "Swift: invalid authentication address '{}': expected http:// or https://", s.auth_url));
  }
  http::Request req;
  req.scheme = parsed->scheme;
  req.host = parsed->host;
  req.path = parsed->path.empty() ? "/" : parsed->path;
  if (version == 1) {
    req.method = "GET";
    req.headers.Add("X-Auth-User", s.user_name);
    req.headers.Add("X-Auth-Key", s.password);
    return req;
  }
  req.method = "POST";
  // Asking for a token twice gives two tokens and changes nothing else.
  req.repeatable = true;
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json");
  req.body = (version == 2 ? V2Body(s) : V3Body(s)).dump();
  return req;
}

Result<SwiftSession> SwiftAuthAnswer(const SwiftAuthSettings& s, int http_status,
                                     const http::Headers& headers, std::string_view body) {
  if (http_status < 200 || http_status >= 300) {
    std::string why = http_status == 401 ? "Unauthorized" : fmt::format("HTTP {}", http_status);
    return AuthFailure(http_status, why);
  }
  const int version = SwiftAuthVersion(s);
  SwiftSession out;
  if (version == 1) {
    out.storage_url = headers.Get("X-Storage-Url").value_or("");
    // X-Storage-Token is read only when X-Auth-Token is absent.
    out.token = headers.Get("X-Auth-Token").value_or(headers.Get("X-Storage-Token").value_or(""));
    if (out.storage_url.empty() || out.token.empty()) {
      return BadAnswer("the answer has no X-Storage-Url or no X-Auth-Token");
    }
    return out;
  }
  // With exceptions off, a malformed body gives a discarded value, which the next line turns into
  // a Status.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return BadAnswer("the answer is not JSON");
  if (version == 2) {
    const json& access = doc.contains("access") ? doc["access"] : json();
    out.token =
        StringAt(access.is_object() && access.contains("token") ? access["token"] : json(), "id");
    const json catalog = access.is_object() ? access.value("serviceCatalog", json()) : json();
    VESK_ASSIGN_OR_RETURN(out.storage_url,
                          PickEndpoint(s, catalog, [](const json& e, const std::string& iface) {
                            // In a v2 catalog one endpoint holds all its addresses under keys such
                            // as "publicURL", so the interface chooses the key.
                            return StringAt(e, (iface + "URL").c_str());
                          }));
  } else {
    // Keystone v3 returns the token itself in this header; the body only describes it and carries
    // the catalog.
    out.token = headers.Get("X-Subject-Token").value_or("");
    const json& token = doc.contains("token") ? doc["token"] : json();
    const json catalog = token.is_object() ? token.value("catalog", json()) : json();
    VESK_ASSIGN_OR_RETURN(out.storage_url,
                          PickEndpoint(s, catalog, [](const json& e, const std::string& iface) {
                            // In a v3 catalog each endpoint serves one interface and has a single
                            // "url", so the interface chooses the endpoint.
                            return e.value("interface", "") == iface ? StringAt(e, "url") : "";
                          }));
  }
  // Checked after the catalog, so an answer lacking both endpoint and token reports the missing
  // endpoint.
  if (out.token.empty()) return BadAnswer("the answer holds no token");
  return out;
}

}  // namespace vesk::auth
