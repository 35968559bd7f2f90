/*
 * Connects tests to a running Swift cluster in two ways: through the store under test, and through
 * curl as a client independent of it. SwiftLogin trades the user and key for an account address
 * and token, which SwiftCurl then needs for its requests. SwiftRefusingTransport sits under the
 * store instead and rewrites bulk deletes so that chosen names appear forbidden.
 */
#include "testing/swift_fixture.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "testing/map_env.h"
#include "testing/process.h"
#include "vesk/http/url.h"

namespace vesk::testing {
namespace {

// curl with the given arguments: its output, or nullopt when it failed.
std::optional<std::string> Curl(std::vector<std::string> args) {
  ProcessOptions o;
  // -f makes curl exit with a failure on HTTP errors, which is what turns them into nullopt below;
  // -s silences its progress output.
  o.argv = {"/usr/bin/curl", "-sf"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(o);
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

// The name is compared without regard to case and the first match wins: "x-auth-token: abc\r"
// yields "abc" for "X-Auth-Token". The status line and other lines that don't match are passed
// over, and "" means not found.
std::string HeaderOf(const std::string& head, const std::string& name) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon != std::string::npos && http::EqualsIgnoreCase(line.substr(0, colon), name)) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end + 1;
  }
  return "";
}

}  // namespace

std::optional<SwiftServer> SwiftTestServer() {
  const char* auth = std::getenv("VESK_TEST_SWIFT_AUTH");
  const char* user = std::getenv("VESK_TEST_SWIFT_USER");
  const char* key = std::getenv("VESK_TEST_SWIFT_KEY");
  // An empty address counts as unset, while an empty user or key is let through.
  if (auth == nullptr || *auth == '\0' || user == nullptr || key == nullptr) return std::nullopt;
  return SwiftServer{auth, user, key};
}

std::map<std::string, std::string> SwiftEnv(const SwiftServer& s) {
  return {{"STORAGE_MEDIA_TYPE", "openstack.swift"},
          {"ST_AUTH", s.auth},
          {"ST_USER", s.user},
          {"ST_KEY", s.key}};
}

http::RetryPolicy QuickSwiftRetries() {
  http::RetryPolicy p;
  p.base_delay = std::chrono::milliseconds(20);
  p.max_delay = std::chrono::milliseconds(200);
  return p;
}

std::unique_ptr<SWIFTImpl> NewSwiftStore(const std::map<std::string, std::string>& env,
                                         std::shared_ptr<http::Transport> transport) {
  StoreOptions o;
  o.retry = QuickSwiftRetries();
  o.transport = std::move(transport);
  Result<std::unique_ptr<SWIFTImpl>> store = newSWIFTImpl(MapEnv(env), o);
  // The reason for the failure is lost here; callers just see null and must check for it.
  if (!store.ok()) return nullptr;
  return std::move(*store);
}

std::optional<SwiftAccount> SwiftLogin(const SwiftServer& s) {
  // -D - writes the response headers to standard output and -o discards the body, so head holds
  // headers alone.
  auto head = Curl({"-D", "-", "-o", "/dev/null", "-H", "X-Auth-User: " + s.user, "-H",
                    "X-Auth-Key: " + s.key, s.auth});
  if (!head) return std::nullopt;
  SwiftAccount a{HeaderOf(*head, "X-Storage-Url"), HeaderOf(*head, "X-Auth-Token")};
  // A successful answer without both headers is no usable session, so it counts as a failed login.
  if (a.storage_url.empty() || a.token.empty()) return std::nullopt;
  return a;
}

std::optional<std::string> SwiftCurl(const SwiftAccount& a, std::vector<std::string> args) {
  for (std::string& arg : args) {
    for (size_t pos; (pos = arg.find("{}")) != std::string::npos;) {
      arg.replace(pos, 2, a.storage_url);
    }
  }
  // args is the function's own copy, so neither this nor the replacements above reach the caller.
  args.insert(args.begin(), {"-H", "X-Auth-Token: " + a.token});
  return Curl(std::move(args));
}

Result<http::Response> SwiftRefusingTransport::Send(const http::Request& req) {
  // Only bulk deletes are altered; a plain DELETE of a refused name still goes through.
  if (req.method != "DELETE" || req.QueryString().find("bulk-delete") == std::string::npos) {
    return inner_->Send(req);
  }
  std::string kept;
  nlohmann::json errors = nlohmann::json::array();
  size_t pos = 0;
  while (pos < req.body.size()) {
    size_t end = req.body.find('\n', pos);
    if (end == std::string::npos) end = req.body.size();
    const std::string line = req.body.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    // Each line is an encoded "/container/name". The search starts at 1 to skip the leading slash:
    // "/c/a%20b" decodes to "/c/a b", slash is 2 and the name is "a b". A line with a container
    // alone gives "".
    const std::string path = http::UriDecode(line);
    const size_t slash = path.find('/', 1);
    const std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
    if (refused_.count(name)) {
      // errors is an array, so the pair is added as a two-element array; it carries the line as it
      // was sent, still encoded.
      errors.push_back({line, "403 Forbidden"});
    } else {
      kept += line + "\n";
    }
  }
  // Stands as the answer when every name was refused and nothing is sent; otherwise the cluster's
  // own answer replaces it, counts included.
  nlohmann::json answer = {{"Response Status", "200 OK"},
                           {"Response Body", ""},
                           {"Number Deleted", 0},
                           {"Number Not Found", 0},
                           {"Errors", nlohmann::json::array()}};
  if (!kept.empty()) {
    http::Request sent = req;
    sent.body = kept;
    VESK_ASSIGN_OR_RETURN(http::Response resp, inner_->Send(sent));
    if (!resp.ok()) return resp;
    VESK_ASSIGN_OR_RETURN(std::string body, http::ReadBody(resp));
    // The false turns exceptions off: unreadable text gives a discarded value, which is not an
    // object and so ends in the error below.
    answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) return Status(StatusCode::kRemote, "unreadable bulk delete answer");
  }
  for (const auto& e : errors) answer["Errors"].push_back(e);
  // The refusal shows in the body's own status, while the HTTP status below stays 200; a client
  // has to read the body to learn of it.
  if (!errors.empty()) answer["Response Status"] = "400 Bad Request";
  http::Response out;
  out.status = 200;
  out.headers.Add("Content-Type", "application/json");
  out.body = std::make_unique<StringReadStream>(answer.dump());
  return out;
}

}  // namespace vesk::testing
