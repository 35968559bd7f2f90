/*
 * Turns the Google credential that the environment offers into an access token and caches it until
 * renewal is due. Token() holds the lock, serves the cache and otherwise calls Fetch(), which
 * picks a credentials file or the metadata server. Both kinds of file end in Exchange(), which
 * posts a form to a token endpoint, while the metadata server is asked directly; ParseTokenAnswer
 * reads the successful answers of both. Failures travel back as statuses whose text names the
 * source, and Fetch() joins the ones it collected into one message.
 */
#include "vesk/auth/google_credentials.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vesk/auth/crypto.h"
#include "vesk/http/url.h"

namespace vesk::auth {
namespace {

constexpr char kGoogleTokenUri[] = "https://oauth2.googleapis.com/token";
constexpr char kDefaultMetadataHost[] = "169.254.169.254";
constexpr int64_t kRenewAhead = 300;  // seconds before expiry
constexpr int64_t kAssertionLife = 3600;
// Limit in bytes (65536) given to ReadBody for token answers.
constexpr size_t kMaxAnswer = 1 << 16;

Status Unavailable(std::string text) {
  return Status(StatusCode::kPermissionDenied, std::move(text));
}

// A missing key, a value that is no string and a document that failed to parse all give "", so
// callers need only test for empty. The contains check must come before j[key], since a const json
// may not be indexed with an absent key.
std::string Str(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>()
                                                                : std::string();
}

// Names and values are encoded before joining, because a raw & or = inside a secret would read as
// form syntax.
std::string Form(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += "&";
    out += http::UriEncode(k) + "=" + http::UriEncode(v);
  }
  return out;
}

// access_token and expires_in of a token answer (RFC 6749 section 5.1).
Result<GoogleToken> ParseTokenAnswer(const std::string& body, Time now, std::string_view what) {
  // With exceptions off, a body that is not JSON gives a discarded value, which Str reads as ""
  // and which ends in the error below. That error does not quote the body.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  GoogleToken t;
  t.access_token = Str(j, "access_token");
  if (t.access_token.empty()) {
    return Unavailable(fmt::format("{}: the answer holds no access token", what));
  }
  // expires_in is a duration: with now at 1000, 3600 gives an expiry of 4600. Without a number
  // here expires stays unset, and Token() then keeps the token without renewing it.
  if (j.contains("expires_in") && j["expires_in"].is_number()) {
    t.expires = Time::FromUnix(now.sec + j["expires_in"].get<int64_t>());
  }
  return t;
}

// The "error" and "error_description" of a refused token request (RFC 6749
// section 5.2), never what was sent.
std::string TokenError(int status, const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::string code = Str(j, "error");
  // Some answers carry an object under "error" instead of a string; its message is used then.
  // Status 400 with {"error":{"message":"x"}} gives "HTTP 400: x", and a body that is no JSON
  // gives just "HTTP 400".
  if (code.empty() && j.is_object() && j.contains("error") && j["error"].is_object()) {
    code = Str(j["error"], "message");
  }
  const std::string desc = Str(j, "error_description");
  std::string text = fmt::format("HTTP {}", status);
  if (!code.empty()) text += ": " + code;
  if (!desc.empty()) text += ": " + desc;
  return text;
}

// nullopt means the file could not be opened. An empty file gives "", which FromFile then rejects
// as no JSON object.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<http::Request> RequestForUrl(const std::string& method, const std::string& url) {
  auto parsed = http::ParseUrl(url);
  if (!parsed) return std::nullopt;
  http::Request r;
  r.method = method;
  r.scheme = parsed->scheme;
  r.host = parsed->host;
  r.path = parsed->path.empty() ? "/" : parsed->path;
  return r;
}

// Reads no file and sends no request; the first Token() does. The clock is held by reference and
// must outlive this object.
GoogleCredentials::GoogleCredentials(EnvLookup env, std::shared_ptr<http::Transport> transport,
                                     const Clock& clock, std::string scope,
                                     std::shared_ptr<http::Transport> metadata)
    : env_(std::move(env)),
      transport_(std::move(transport)),
      clock_(clock),
      scope_(std::move(scope)),
      metadata_(std::move(metadata)) {}

Result<std::string> GoogleCredentials::Token() {
  // Held through the whole fetch, network included, so callers arriving during a renewal wait and
  // then find its result in the cache. It also covers the creation of metadata_ in FromMetadata().
  std::lock_guard<std::mutex> lock(mu_);
  const Time now = clock_.Now();
  // renew_at_ means something only for a token with an expiry, which is why expires is tested
  // first.
  if (cached_ && (!cached_->expires || now.sec < renew_at_)) return cached_->access_token;
  Result<GoogleToken> fresh = Fetch();
  if (!fresh.ok()) {
    // A renewal that fails leaves the old token in use while it is valid.
    if (cached_ && cached_->expires && now.sec < cached_->expires->sec) {
      // renew_at_ is left alone, so the next call tries the renewal again.
      return cached_->access_token;
    }
    return fresh.status();
  }
  cached_ = std::move(*fresh);
  if (cached_->expires) {
    // A short-lived token is renewed at half its life rather than at once.
    const int64_t life = cached_->expires->sec - now.sec;
    // A life of 3600 is renewed at now + 3300, one of 400 at now + 200. For a life of 200 the
    // fixed lead would fall before now, and each call would fetch again.
    renew_at_ = life < 2 * kRenewAhead ? now.sec + life / 2 : cached_->expires->sec - kRenewAhead;
  }
  return cached_->access_token;
}

// CLOUDSDK_CONFIG replaces the whole directory, not just the home part. "" tells Fetch() to skip
// this source.
std::string GoogleCredentials::WellKnownFile() const {
  std::string dir = EnvOr(env_, "CLOUDSDK_CONFIG");
  if (dir.empty()) {
    const std::string home = EnvOr(env_, "HOME");
    if (home.empty()) return "";
    dir = home + "/.config/gcloud";
  }
  return dir + "/application_default_credentials.json";
}

Result<GoogleToken> GoogleCredentials::Fetch() {
  if (const std::string named = EnvOr(env_, "GOOGLE_APPLICATION_CREDENTIALS"); !named.empty()) {
    return FromFile(named);
  }
  std::vector<std::string> tried = {"GOOGLE_APPLICATION_CREDENTIALS is not set"};
  if (const std::string well_known = WellKnownFile(); !well_known.empty()) {
    // Being able to open the file settles the choice: from here its failure is final and the
    // metadata server is not asked.
    if (std::ifstream(well_known).good()) return FromFile(well_known);
    tried.push_back("no gcloud credentials at " + well_known);
  }
  Result<GoogleToken> md = FromMetadata();
  if (md.ok()) return md;
  tried.push_back(md.status().message());
  std::string text = "google credentials not found: " + tried[0];
  for (size_t i = 1; i < tried.size(); ++i) text += "; " + tried[i];
  return Unavailable(text);
}

Result<GoogleToken> GoogleCredentials::FromFile(const std::string& path) {
  const std::optional<std::string> text = ReadFile(path);
  if (!text) return Unavailable(fmt::format("google credentials file {} cannot be read", path));
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    return Unavailable(fmt::format("google credentials file {} holds no JSON object", path));
  }
  const std::string type = Str(j, "type");
  if (type == "service_account") {
    // Absent fields arrive as ""; the method called decides which of them it cannot do without.
    return ServiceAccount(path, Str(j, "client_email"), Str(j, "private_key"),
                          Str(j, "private_key_id"), Str(j, "token_uri"));
  }
  if (type == "authorized_user") {
    return AuthorizedUser(path, Str(j, "client_id"), Str(j, "client_secret"),
                          Str(j, "refresh_token"), Str(j, "token_uri"));
  }
  return Unavailable(
      fmt::format("google credentials file {}: type '{}' is not supported (service_account or "
                  "authorized_user)",
                  path, type));
}

Result<GoogleToken> GoogleCredentials::ServiceAccount(const std::string& path,
                                                      const std::string& email,
                                                      const std::string& key,
                                                      const std::string& key_id,
                                                      const std::string& token_uri) {
  if (email.empty() || key.empty()) {
    return Unavailable(fmt::format(
        "google credentials file {}: a service account needs client_email and private_key", path));
  }
  const std::string uri = token_uri.empty() ? kGoogleTokenUri : token_uri;
  const int64_t now = clock_.Now().sec;
  nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key_id.empty()) header["kid"] = key_id;
  // The audience has to be the very address the assertion is posted to, so both use uri. With now
  // at 1000, iat is 1000 and exp 4600.
  const nlohmann::ordered_json claims = {
      {"iss", email}, {"scope", scope_}, {"aud", uri}, {"exp", now + kAssertionLife}, {"iat", now}};
  // The signature covers exactly this text, so the assertion below reuses the string instead of
  // serialising the JSON again.
  const std::string signing_input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  const std::optional<std::string> sig = SignRs256(key, signing_input);
  if (!sig) {
    return Unavailable(fmt::format(
        "google credentials file {}: the private key of {} cannot be used to sign", path, email));
  }
  const std::string assertion = signing_input + "." + Base64Url(*sig);
  return Exchange(uri,
                  Form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                        {"assertion", assertion}}),
                  "service account " + email);
}

Result<GoogleToken> GoogleCredentials::AuthorizedUser(const std::string& path,
                                                      const std::string& client_id,
                                                      const std::string& client_secret,
                                                      const std::string& refresh_token,
                                                      const std::string& token_uri) {
  // client_secret is not required here; an empty one is sent as an empty field.
  if (client_id.empty() || refresh_token.empty()) {
    return Unavailable(fmt::format(
        "google credentials file {}: an authorized user needs client_id and refresh_token", path));
  }
  return Exchange(token_uri.empty() ? kGoogleTokenUri : token_uri,
                  Form({{"grant_type", "refresh_token"},
                        {"client_id", client_id},
                        {"client_secret", client_secret},
                        {"refresh_token", refresh_token}}),
                  "authorized user " + client_id);
}

Result<GoogleToken> GoogleCredentials::Exchange(const std::string& token_uri,
                                                const std::string& form, const std::string& what) {
  std::optional<http::Request> req = RequestForUrl("POST", token_uri);
  if (!req) return Unavailable(fmt::format("{}: token_uri '{}' is no URL", what, token_uri));
  req->body = form;
  req->headers.Add("Content-Type", "application/x-www-form-urlencoded");
  Result<http::Response> sent = transport_->Send(*req);
  if (!sent.ok()) return sent.status().WithContext(what + ": token request");
  // The body is read before the status is judged, because a refusal explains itself there.
  Result<std::string> body = http::ReadBody(*sent, kMaxAnswer);
  if (!body.ok()) return body.status().WithContext(what + ": token answer");
  if (!sent->ok()) {
    return Unavailable(
        fmt::format("{}: token request refused: {}", what, TokenError(sent->status, *body)));
  }
  // The clock is read again, so the lifetime counts from the arrival of the answer and not from
  // the start of the lookup.
  return ParseTokenAnswer(*body, clock_.Now(), what);
}

Result<GoogleToken> GoogleCredentials::FromMetadata() {
  std::string host = EnvOr(env_, "GCE_METADATA_HOST");
  if (host.empty()) host = kDefaultMetadataHost;
  // The value becomes the host of the request below, so one with a path or other extra text is
  // turned down before anything is sent.
  if (!http::IsHostPort(host)) {
    return Unavailable(
        fmt::format("metadata server: GCE_METADATA_HOST '{}' is no host[:port]", host));
  }
  // Built at the first need and kept for later renewals; a process that finds a credentials file
  // does not create it.
  if (!metadata_) {
    // A machine without a metadata server must fail fast, not after the
    // transport's usual minute.
    http::TransportOptions o = http::TransportOptionsFromEnv(env_, http::CaSettings::kCommon);
    o.connect_timeout = std::chrono::seconds(1);
    o.stall_timeout = std::chrono::seconds(5);
    metadata_ = http::NewCurlTransport(o);
  }
  http::Request req;
  req.scheme = "http";
  req.host = host;
  req.path = "/computeMetadata/v1/instance/service-accounts/default/token";
  req.query.push_back({"scopes", scope_});
  // The metadata server refuses requests that lack this header.
  req.headers.Add("Metadata-Flavor", "Google");
  const std::string what = "metadata server at " + host;
  Result<http::Response> sent = metadata_->Send(req);
  // Failures are rewrapped as text with the server's name in front, since Fetch() takes only the
  // message into its list of sources tried.
  if (!sent.ok()) return Unavailable(what + ": " + sent.status().message());
  Result<std::string> body = http::ReadBody(*sent, kMaxAnswer);
  if (!body.ok()) return Unavailable(what + ": " + body.status().message());
  if (!sent->ok()) return Unavailable(fmt::format("{}: answered HTTP {}", what, sent->status));
  return ParseTokenAnswer(*body, clock_.Now(), what);
}

}  // namespace vesk::auth
