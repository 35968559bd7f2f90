/*
 * Finds AWS credentials by trying sources in a fixed order: fixed keys from the environment
 * lookup, a config file profile, web identity, the container endpoint, then instance metadata.
 * Get() is the entry; it holds the lock while Resolve() walks the sources, and caches only sets
 * that expire. A source that is not configured is passed over, while one that is configured but
 * fails mostly ends the search with its own error. The two STS exchanges share the request builder
 * and the answer parser, and the container and metadata sources share the JSON parser.
 */
#include "vesk/auth/aws_chain.h"

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vesk/auth/credentials.h"
#include "vesk/auth/crypto.h"
#include "vesk/base/random.h"
#include "vesk/base/time_parse.h"
#include "vesk/base/xml.h"
#include "vesk/http/url.h"

namespace vesk::auth {
namespace {

constexpr int64_t kRenewAhead = 300;  // seconds before expiry
// 65536 bytes: the limit given to ReadBody for every answer read here, error answers included.
constexpr size_t kMaxAnswer = 1 << 16;

// The chain's own failures all carry this one code. Failures from Body() differ: they keep the
// HTTP status, which FromInstanceMetadata() looks at.
Status Unavailable(std::string text) {
  return Status(StatusCode::kPermissionDenied, std::move(text));
}

// A token file's content without its final line break; nullopt when it
// cannot be read.
std::optional<std::string> ReadToken(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // Only line breaks at the end go: "ab\r\n" becomes "ab", while spaces and inner breaks stay. An
  // empty file gives "" and not nullopt, so callers must decide what an empty token means.
  std::string token = ss.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

// "key = value" pairs of section `name` of an INI file; nullopt when the
// file or the section is missing.
std::optional<std::map<std::string, std::string>> Section(const std::string& path,
                                                          const std::string& name) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return ReadIniSection(in, name);
}

// A profile's section name in the config file.
std::string ConfigSection(const std::string& profile) {
  // "default" stays as it is, while "dev" becomes "profile dev". The credentials file uses bare
  // names, so its sections must not be looked up through this.
  return profile == "default" ? profile : "profile " + profile;
}

// The answer body of an exchange, or the failure with its HTTP status.
Result<std::string> Body(Result<http::Response> sent, std::string_view what) {
  if (!sent.ok()) return sent.status().WithContext(what);
  VESK_ASSIGN_OR_RETURN(std::string body, http::ReadBody(*sent, kMaxAnswer));
  // The status travels in the error as a number because the metadata lookup chooses its fallback
  // by it. The answer's body is left out of the text.
  if (!sent->ok()) {
    return Status::Remote(sent->status, "",
                          fmt::format("{}: answered HTTP {}", what, sent->status));
  }
  return body;
}

// AccessKeyId, SecretAccessKey, Token and Expiration of a container or
// instance metadata answer.
Result<TimedCredentials> ParseJsonCredentials(const std::string& body, std::string_view what) {
  // With exceptions off, a body that is no JSON yields a discarded value. It is no object, so
  // str() then gives "" for every key and the body ends as an answer without credentials.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto str = [&](const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>()
                                                                  : std::string();
  };
  TimedCredentials t;
  t.creds.access_key_id = str("AccessKeyId");
  t.creds.secret_access_key = str("SecretAccessKey");
  t.creds.session_token = str("Token");
  // The session token may be missing, but both halves of the key must be there. The service's own
  // Code, when present, is added to the message as the reason.
  if (t.creds.access_key_id.empty() || t.creds.secret_access_key.empty()) {
    const std::string code = str("Code");
    return Unavailable(fmt::format("{}: the answer holds no credentials{}", what,
                                   code.empty() ? "" : " (" + code + ")"));
  }
  // A missing Expiration is accepted and leaves expires unset, so Get() will not cache the set.
  // One that is present but unreadable is a failure, as the set would otherwise pass for one that
  // does not expire.
  if (const std::string exp = str("Expiration"); !exp.empty()) {
    t.expires = ParseRfc3339(exp);
    if (!t.expires) return Unavailable(fmt::format("{}: unreadable Expiration '{}'", what, exp));
  }
  return t;
}

// The Credentials element of an STS AssumeRole* answer.
Result<TimedCredentials> ParseStsCredentials(const std::string& body) {
  // Owns the parsed tree: the nodes below are only handles into it, so it must outlive them.
  pugi::xml_document doc;
  VESK_ASSIGN_OR_RETURN(
      pugi::xml_node root,
      xml::Root(doc, body, {"AssumeRoleResponse", "AssumeRoleWithWebIdentityResponse"}));
  // The two actions name their result element differently but hold the same Credentials inside, so
  // one parser serves both.
  pugi::xml_node result = xml::Child(root, "AssumeRoleResult");
  if (!result) result = xml::Child(root, "AssumeRoleWithWebIdentityResult");
  const pugi::xml_node c = xml::Child(result, "Credentials");
  TimedCredentials t;
  t.creds.access_key_id = xml::Text(c, "AccessKeyId");
  t.creds.secret_access_key = xml::Text(c, "SecretAccessKey");
  t.creds.session_token = xml::Text(c, "SessionToken");
  t.expires = ParseRfc3339(xml::Text(c, "Expiration"));
  // Unlike the JSON answers, an STS answer must also have a readable Expiration.
  if (t.creds.access_key_id.empty() || t.creds.secret_access_key.empty() || !t.expires) {
    return Unavailable("STS answer without credentials");
  }
  return t;
}

// The code and message of an STS error answer, never its request values.
std::string StsError(const std::string& body) {
  pugi::xml_document doc;
  auto root = xml::Root(doc, body, {"ErrorResponse", "Error"});
  if (!root.ok()) return "no error document";
  // The Error element is either the root itself or a child of ErrorResponse.
  pugi::xml_node e = xml::LocalName(*root) == "Error" ? *root : xml::Child(*root, "Error");
  return xml::Text(e, "Code") + ": " + xml::Text(e, "Message");
}

// Container credentials over plain HTTP only from loopback or the
// addresses the container agents use; anything else needs HTTPS.
bool AllowedContainerUrl(const http::ParsedUrl& u) {
  if (u.scheme == "https") return true;
  if (u.scheme != "http") return false;
  // Cuts the port: "localhost:8080" becomes "localhost". An IPv6 host has colons of its own, so
  // the next line takes it anew from between the brackets: "[::1]:80" gives "::1".
  std::string host = u.host.substr(0, u.host.rfind(':'));
  if (!host.empty() && host.front() == '[') host = u.host.substr(1, u.host.find(']') - 1);
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" ||
         host == "169.254.170.2" || host == "169.254.170.23" || host == "fd00:ec2::23";
}

}  // namespace

// The first transport carries the STS and container requests. The metadata one may be null;
// FromInstanceMetadata() then makes its own at first use.
AwsCredentialChain::AwsCredentialChain(EnvLookup env, std::shared_ptr<http::Transport> transport,
                                       const Clock& clock,
                                       std::shared_ptr<http::Transport> metadata)
    : env_(std::move(env)),
      transport_(std::move(transport)),
      clock_(clock),
      metadata_(std::move(metadata)) {}

Result<Credentials> AwsCredentialChain::Get() {
  // Held through the network exchanges too: callers that arrive during a renewal wait for it and
  // then find the new set in the cache, instead of each asking again. It also guards metadata_,
  // which a lookup may set.
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = clock_.Now().sec;
  // A set expiring at second 10000 is served from here up to 9699 and renewed from 9700 on; if
  // renewal fails, it still serves up to 9999. A set that arrives with 300 seconds or less to live
  // is cached, but each call tries to renew it.
  if (cached_ && cached_->expires && now < cached_->expires->sec - kRenewAhead) {
    return cached_->creds;
  }
  Result<TimedCredentials> fresh = Resolve();
  if (!fresh.ok()) {
    // A renewal that fails leaves the old set in use while it is valid.
    if (cached_ && cached_->expires && now < cached_->expires->sec) return cached_->creds;
    return fresh.status();
  }
  if (fresh->expires) {
    cached_ = *fresh;
  } else {
    cached_.reset();  // static keys are read again, as the files may change
  }
  return fresh->creds;
}

// The first variable that is not empty wins. The result goes into the signature's scope and,
// unless an endpoint is configured, into the STS host name, so the two agree by default.
std::string AwsCredentialChain::Region() const {
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION", "STORAGE_MEDIA_S3_REGION"}) {
    std::string v = EnvOr(env_, var);
    if (!v.empty()) return v;
  }
  return "us-east-1";
}

std::string AwsCredentialChain::SessionName() const {
  std::string name = EnvOr(env_, "AWS_ROLE_SESSION_NAME");
  // Without a configured name, each call makes a new random one, so a renewed role session gets
  // another name than the one before.
  return name.empty() ? fmt::format("vesk-{}", RandomInt63()) : name;
}

Result<TimedCredentials> AwsCredentialChain::Resolve() {
  // One note for each source that was passed over, joined into the final message when nothing is
  // found. The profile step leaves no note.
  std::vector<std::string> tried;
  Result<Credentials> fixed = LoadAwsCredentials(env_);
  if (fixed.ok()) return TimedCredentials{*fixed, std::nullopt};
  tried.push_back(fixed.status().message());

  // Three outcomes: an error ends the search here, an empty optional moves on to the next source,
  // and a value is the answer.
  VESK_ASSIGN_OR_RETURN(std::optional<TimedCredentials> profile, FromProfile());
  if (profile) return *profile;

  const std::string token_file = EnvOr(env_, "AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string role_arn = EnvOr(env_, "AWS_ROLE_ARN");
  // With both variables set, web identity is the chosen source: its failure is returned and later
  // sources are not asked.
  if (!token_file.empty() && !role_arn.empty()) {
    return AssumeRoleWithWebIdentity(token_file, role_arn);
  }
  tried.push_back("web identity: AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set");

  if (!EnvOr(env_, "AWS_CONTAINER_CREDENTIALS_FULL_URI").empty() ||
      !EnvOr(env_, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty()) {
    return FromContainer();
  }
  tried.push_back("container: AWS_CONTAINER_CREDENTIALS_FULL_URI and _RELATIVE_URI are not set");

  if (EnvOr(env_, "AWS_EC2_METADATA_DISABLED") == "true") {
    tried.push_back("instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
  } else {
    // The last source is tried without being configured, so its failure is only noted. The final
    // message then shows why each noted source gave nothing.
    Result<TimedCredentials> imds = FromInstanceMetadata();
    if (imds.ok()) return imds;
    tried.push_back(imds.status().message());
  }
  std::string text = tried[0];
  for (size_t i = 1; i < tried.size(); ++i) text += "; " + tried[i];
  return Unavailable(text);
}

// Gives an empty optional when there is no config path, section or key set to use, and an error
// when a role is configured but cannot be assumed.
Result<std::optional<TimedCredentials>> AwsCredentialChain::FromProfile() {
  std::string profile = EnvOr(env_, "AWS_PROFILE");
  if (profile.empty()) profile = "default";
  std::string config = EnvOr(env_, "AWS_CONFIG_FILE");
  const std::string home = EnvOr(env_, "HOME");
  if (config.empty() && !home.empty()) config = home + "/.aws/config";
  if (config.empty()) return std::optional<TimedCredentials>();
  auto values = Section(config, ConfigSection(profile));
  if (!values) return std::optional<TimedCredentials>();
  // operator[] on the map adds an empty string for a missing key, so a missing role_arn and an
  // empty one are treated alike.
  const std::string role_arn = (*values)["role_arn"];
  if (role_arn.empty()) {
    std::optional<Credentials> keys = KeysOf(*values);
    if (!keys) return std::optional<TimedCredentials>();
    return std::optional<TimedCredentials>(TimedCredentials{*keys, std::nullopt});
  }
  const std::string source = (*values)["source_profile"];
  if (source.empty()) {
    return Unavailable(
        fmt::format("profile '{}' of {} has role_arn without source_profile", profile, config));
  }
  // The source profile's keys: the credentials file first, then the
  // config file, as the SDKs look.
  std::optional<Credentials> keys;
  // Only keys are taken from the source profile; a role_arn of its own is not followed. For the
  // source "base", this file is searched for [base] and the config file for [profile base].
  if (auto in_credentials = Section(SharedCredentialsPath(env_), source)) {
    keys = KeysOf(*in_credentials);
  }
  if (!keys) {
    if (auto in_config = Section(config, ConfigSection(source))) keys = KeysOf(*in_config);
  }
  if (!keys) {
    return Unavailable(
        fmt::format("source profile '{}' of profile '{}' has no keys", source, profile));
  }
  VESK_ASSIGN_OR_RETURN(TimedCredentials assumed, AssumeRole(*keys, role_arn, SessionName()));
  return std::optional<TimedCredentials>(assumed);
}

// The STS-specific endpoint wins over the general one, and the regional public address is the
// default. The form goes into the body of a POST, not into the URL.
Result<http::Request> AwsCredentialChain::StsRequest(const std::string& query) const {
  std::string endpoint = EnvOr(env_, "AWS_ENDPOINT_URL_STS");
  if (endpoint.empty()) endpoint = EnvOr(env_, "AWS_ENDPOINT_URL");
  if (endpoint.empty()) endpoint = "https://sts." + Region() + ".amazonaws.com";
  auto url = http::ParseUrl(endpoint);
  if (!url) return Unavailable(fmt::format("STS endpoint '{}' is no URL", endpoint));
  http::Request req;
  req.method = "POST";
  req.scheme = url->scheme;
  req.host = url->host;
  req.path = url->path.empty() ? "/" : url->path;
  req.body = query;
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  return req;
}

namespace {

std::string Form(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += "&";
    // Encoding keeps "&" and "=" inside a value from splitting the form: the pairs A, "x&y" and B,
    // "1" give "A=x%26y&B=1".
    out += http::UriEncode(k, false) + "=" + http::UriEncode(v, false);
  }
  return out;
}

}  // namespace

Result<TimedCredentials> AwsCredentialChain::AssumeRole(const Credentials& source,
                                                        const std::string& role_arn,
                                                        const std::string& session_name) {
  VESK_ASSIGN_OR_RETURN(http::Request req, StsRequest(Form({{"Action", "AssumeRole"},
                                                            {"Version", "2011-06-15"},
                                                            {"RoleArn", role_arn},
                                                            {"RoleSessionName", session_name}})));
  SigV4Params p{Region(), "sts", clock_.Now()};
  // The signature covers the body through this hash, so the request must be complete before
  // SignV4; a body changed afterwards would no longer match.
  p.payload_hash = Hex(Sha256(req.body));
  p.content_sha256_header = false;
  SignV4(req, source, p);
  Result<http::Response> sent = transport_->Send(req);
  // Error answers are handled before Body(), which would report only the HTTP status and lose the
  // code and message STS sent. Transport failures and good answers go on to Body().
  if (sent.ok() && !sent->ok()) {
    Result<std::string> body = http::ReadBody(*sent, kMaxAnswer);
    return Unavailable(fmt::format("STS AssumeRole of {}: {}", role_arn,
                                   body.ok() ? StsError(*body) : body.status().message()));
  }
  VESK_ASSIGN_OR_RETURN(std::string body, Body(std::move(sent), "STS AssumeRole"));
  return ParseStsCredentials(body);
}

Result<TimedCredentials> AwsCredentialChain::AssumeRoleWithWebIdentity(
    const std::string& token_file, const std::string& role_arn) {
  // An unreadable file and an empty one fail alike. The file is read for each exchange, so a token
  // replaced on disk is used at the next renewal.
  const std::string token = ReadToken(token_file).value_or("");
  if (token.empty()) {
    return Unavailable(
        fmt::format("web identity: the token file {} cannot be read or is empty", token_file));
  }
  // This request is not signed: the token in the form is the proof of identity, so no AWS keys are
  // needed beforehand.
  VESK_ASSIGN_OR_RETURN(http::Request req, StsRequest(Form({{"Action", "AssumeRoleWithWebIdentity"},
                                                            {"Version", "2011-06-15"},
                                                            {"RoleArn", role_arn},
                                                            {"RoleSessionName", SessionName()},
                                                            {"WebIdentityToken", token}})));
  Result<http::Response> sent = transport_->Send(req);
  if (sent.ok() && !sent->ok()) {
    Result<std::string> body = http::ReadBody(*sent, kMaxAnswer);
    return Unavailable(fmt::format("web identity: STS refused role {}: {}", role_arn,
                                   body.ok() ? StsError(*body) : body.status().message()));
  }
  VESK_ASSIGN_OR_RETURN(std::string body,
                        Body(std::move(sent), "web identity: STS AssumeRoleWithWebIdentity"));
  return ParseStsCredentials(body);
}

Result<TimedCredentials> AwsCredentialChain::FromContainer() {
  // The full URI wins when both are set; the relative one is a path appended to the fixed agent
  // address.
  std::string full = EnvOr(env_, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (full.empty())
    full = "http://169.254.170.2" + EnvOr(env_, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  auto url = http::ParseUrl(full);
  // Must come before the request is sent, as the request may carry the authorization token and the
  // answer carries keys.
  if (!url || !AllowedContainerUrl(*url)) {
    return Unavailable(fmt::format(
        "container: '{}' is neither HTTPS nor a loopback or container credential address",
        url ? url->scheme + "://" + url->host + url->path : std::string("(no URL)")));
  }
  http::Request req;
  req.method = "GET";
  req.scheme = url->scheme;
  req.host = url->host;
  req.path = url->path.empty() ? "/" : url->path;
  std::string token;
  // A token file wins over the token variable. If it cannot be read, the lookup fails instead of
  // falling back to the variable.
  if (const std::string file = EnvOr(env_, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
      !file.empty()) {
    std::optional<std::string> read = ReadToken(file);
    if (!read) return Unavailable(fmt::format("container: the token file {} cannot be read", file));
    token = std::move(*read);
  } else {
    token = EnvOr(env_, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // A line break would end the header early and start another. ReadToken() strips only those at
  // the end of a file, and the variable's value is not stripped at all, so even a final break
  // there is refused.
  if (token.find_first_of("\r\n") != std::string::npos) {
    return Unavailable("container: the authorization token holds a line break");
  }
  // The token is the whole header value, with no scheme put before it. An empty token means the
  // request goes without the header.
  if (!token.empty()) req.headers.Add("Authorization", token);
  VESK_ASSIGN_OR_RETURN(std::string body, Body(transport_->Send(req), "container credentials"));
  return ParseJsonCredentials(body, "container credentials");
}

Result<TimedCredentials> AwsCredentialChain::FromInstanceMetadata() {
  std::string endpoint = EnvOr(env_, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = "http://169.254.169.254";
  auto url = http::ParseUrl(endpoint);
  if (!url) return Unavailable(fmt::format("instance metadata: '{}' is no URL", endpoint));
  // The transport made here is kept for later lookups; one given to the constructor is used with
  // its own timeouts.
  if (!metadata_) {
    // A machine without the service must fail fast, not after the
    // transport's usual minute.
    http::TransportOptions o = http::TransportOptionsFromEnv(env_, http::CaSettings::kAws);
    o.connect_timeout = std::chrono::seconds(1);
    o.stall_timeout = std::chrono::seconds(1);
    metadata_ = http::NewCurlTransport(o);
  }
  auto request = [&](const std::string& method, const std::string& path) {
    http::Request r;
    r.method = method;
    r.scheme = url->scheme;
    r.host = url->host;
    r.path = path;
    return r;
  };
  // IMDSv2: a session token first; a service that does not know the PUT
  // (IMDSv1 only) answers 403, 404 or 405 and is asked without one.
  http::Request put = request("PUT", "/latest/api/token");
  put.headers.Add("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  // Stays empty when the service refuses the PUT, and get() then leaves the token header out. It
  // is local, so every lookup asks for a new one.
  std::string token;
  Result<std::string> got = Body(metadata_->Send(put), "instance metadata");
  if (got.ok()) {
    token = *got;
  } else if (int s = got.status().http_status(); s != 403 && s != 404 && s != 405) {
    return got.status();
  }
  auto get = [&](const std::string& path) {
    http::Request r = request("GET", path);
    if (!token.empty()) r.headers.Add("X-aws-ec2-metadata-token", token);
    return Body(metadata_->Send(r), "instance metadata");
  };
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  VESK_ASSIGN_OR_RETURN(std::string roles, get(base));
  // The listing has one role name per line and the first is used: "app\nother" gives "app".
  // Without a line break, find() gives npos and the whole text is taken.
  const std::string role = roles.substr(0, roles.find('\n'));
  // The name becomes the last segment of the next path, so an empty one or one with a slash is not
  // taken as a role.
  if (role.empty() || role.find('/') != std::string::npos) {
    return Unavailable("instance metadata: no instance role");
  }
  VESK_ASSIGN_OR_RETURN(std::string body, get(base + http::UriEncode(role, false)));
  return ParseJsonCredentials(body, "instance metadata");
}

}  // namespace vesk::auth
