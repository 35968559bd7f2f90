/*
 * Speaks the Cloud Storage JSON API over an HTTP transport. Each operation builds a request with
 * NewRequest, which adds the configured endpoint, and passes it to Send, which adds the token,
 * retries and turns error answers into a Status; Call also reads the whole body, for answers that
 * are parsed or dropped. Listings go page by page, and one malformed entry fails its page rather
 * than being skipped. Bulk deletion queues the same delete requests in a batch whose enclosing
 * request goes through Send too. The members are const after construction, so calls share no state
 * that changes here.
 */
#include "vesk/backends/gcs/gcs_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vesk/backends/gcs/api_error.h"
#include "vesk/base/time_parse.h"
#include "vesk/http/url.h"

namespace vesk::gcs {
namespace {

constexpr char kApi[] = "/storage/v1";

// For answers that arrived with a success status but cannot be understood. Parsing happens after
// Send has returned, so such an answer is reported at once and not asked for again.
Status BadAnswer(std::string_view what, std::string_view why) {
  return Status(StatusCode::kRemote, fmt::format("{}: unreadable answer: {}", what, why));
}

Result<nlohmann::json> ParseJson(const std::string& body, std::string_view what) {
  // With exceptions off, malformed text yields a discarded value instead of a throw. That value is
  // no object, so the next check catches it along with valid JSON of another kind, such as a list.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return BadAnswer(what, "no JSON object");
  return j;
}

// A token that is missing or not a string reads as "", which the listing loops take as the end of
// the listing.
std::string NextToken(const nlohmann::json& j) {
  return j.contains("nextPageToken") && j["nextPageToken"].is_string()
             ? j["nextPageToken"].get<std::string>()
             : std::string();
}

}  // namespace

Result<GcsConfig> GcsConfigFromEnv(const EnvLookup& env) {
  GcsConfig c;
  const std::string emu = EnvOr(env, "STORAGE_EMULATOR_HOST");
  if (emu.empty()) return c;
  const bool has_scheme = emu.find("://") != std::string::npos;
  auto url = http::ParseUrl(has_scheme ? emu : "http://" + emu);
  if (!url || !http::IsHostPort(url->host)) {
    return InvalidArgument(fmt::format(
        "invalid STORAGE_EMULATOR_HOST '{}': expected host:port or http(s)://host:port", emu));
  }
  c.scheme = url->scheme;
  c.host = url->host;
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Every request path adds "/storage/v1" itself, so it must not stay in the base path, or it
  // would appear twice. The final slashes go first so that the suffix matches: "/gcs/storage/v1/"
  // becomes "/gcs/storage/v1" and then "/gcs".
  if (path.ends_with(kApi)) path.resize(path.size() - std::string_view(kApi).size());
  c.base_path = path;
  c.emulator = true;
  return c;
}

http::RetryPolicy DefaultGcsRetryPolicy() { return http::RetryPolicy(); }

std::string BucketInsertBody(const std::string& name, const std::string& location, int64_t days) {
  // The nested braces become JSON objects where each element is a pair led by a string, and lists
  // otherwise. With 7 days the rule is {"action":{"type":"Delete"},"condition":{"age":7}}, and
  // {rule} below wraps it in a list of one. The ordered type keeps the members in the order
  // written.
  const nlohmann::ordered_json rule = {{"action", {{"type", "Delete"}}},
                                       {"condition", {{"age", days}}}};
  const nlohmann::ordered_json body = {
      {"name", name}, {"location", location}, {"lifecycle", {{"rule", {rule}}}}};
  return body.dump();
}

std::string ObjectPath(const std::string& base_path, const std::string& bucket,
                       const std::string& name) {
  return base_path + kApi + "/b/" + http::UriEncode(bucket) + "/o/" + http::UriEncode(name);
}

GcsClient::GcsClient(GcsConfig config, std::function<Result<std::string>()> token,
                     std::shared_ptr<http::Transport> transport, http::RetryPolicy retry)
    : config_(std::move(config)),
      token_(std::move(token)),
      transport_(std::move(transport)),
      retry_(std::move(retry)) {}

// path must come without the base path, which is put in front here.
http::Request GcsClient::NewRequest(const std::string& method, const std::string& path) const {
  http::Request r;
  r.method = method;
  r.scheme = config_.scheme;
  r.host = config_.host;
  r.path = config_.base_path + path;
  return r;
}

// The token is fetched once, before the first attempt, so all attempts of one call carry the same
// one. If it cannot be had, nothing is sent.
Result<http::Response> GcsClient::Send(http::Request& req) {
  if (token_) {
    VESK_ASSIGN_OR_RETURN(std::string token, token_());
    req.headers.Set("Authorization", "Bearer " + token);
  }
  // The error answer is turned into a Status inside the callback, so that the retry loop gets a
  // failure it can judge, not a response that merely arrived.
  return http::RetryRequest<http::Response>(retry_, req, [&]() -> Result<http::Response> {
    VESK_ASSIGN_OR_RETURN(http::Response resp, transport_->Send(req));
    if (resp.ok()) return resp;
    // The error text only adds detail and its size is limited to 1 MiB. If it cannot be read, the
    // failure is still built from the HTTP status with an empty text.
    Result<std::string> body = http::ReadBody(resp, 1 << 20);
    return GoogleApiError(resp.status, body.ok() ? *body : "");
  });
}

// The body is read after the retries are over, so a connection that breaks at this point fails the
// call without another attempt, even if the service has already carried the call out.
Result<std::string> GcsClient::Call(http::Request& req) {
  VESK_ASSIGN_OR_RETURN(http::Response resp, Send(req));
  return http::ReadBody(resp);
}

Result<std::pair<std::vector<std::string>, std::string>> GcsClient::ListBucketsPage(
    const std::string& project, const std::string& prefix, const std::string& page_token) {
  http::Request req = NewRequest("GET", std::string(kApi) + "/b");
  req.query.push_back({"project", project});
  if (!prefix.empty()) req.query.push_back({"prefix", prefix});
  if (!page_token.empty()) req.query.push_back({"pageToken", page_token});
  VESK_ASSIGN_OR_RETURN(std::string body, Call(req));
  VESK_ASSIGN_OR_RETURN(nlohmann::json j, ParseJson(body, "buckets.list"));
  std::vector<std::string> names;
  names.reserve(32);
  // An answer without "items" is an empty page, not an error. The next page's token is still
  // looked at, so an empty page need not be the last.
  if (j.contains("items")) {
    if (!j["items"].is_array()) return BadAnswer("buckets.list", "items is no list");
    for (const auto& b : j["items"]) {
      if (!b.is_object() || !b.contains("name") || !b["name"].is_string()) {
        return BadAnswer("buckets.list", "a bucket without a name");
      }
      names.push_back(b["name"].get<std::string>());
    }
  }
  return std::make_pair(std::move(names), NextToken(j));
}

Result<std::vector<std::string>> GcsClient::ListBuckets(const std::string& project,
                                                        const std::string& prefix) {
  std::vector<std::string> names;
  std::string token;
  for (;;) {
    VESK_ASSIGN_OR_RETURN(auto page, ListBucketsPage(project, prefix, token));
    for (auto& n : page.first) names.push_back(std::move(n));
    // This test has to come before the comparison below: on a listing of one page both tokens are
    // "", and comparing first would report a repeated page. It also means that the first page can
    // never match, since token is still "" then.
    if (page.second.empty()) return names;
    // Asking with the same token again would fetch the same page for ever. The names gathered so
    // far are given up with the error.
    if (page.second == token) {
      return Status(StatusCode::kRemote, "bucket listing names the same next page again");
    }
    token = std::move(page.second);
  }
}

Status GcsClient::InsertBucket(const std::string& project, const std::string& name,
                               const std::string& location, int64_t days) {
  http::Request req = NewRequest("POST", std::string(kApi) + "/b");
  req.query.push_back({"project", project});
  req.body = BucketInsertBody(name, location, days);
  req.headers.Add("Content-Type", "application/json");
  return Call(req).status();
}

Result<ObjectPage> GcsClient::ListObjectsPage(const std::string& bucket, const std::string& prefix,
                                              const std::string& page_token) {
  http::Request req = NewRequest("GET", std::string(kApi) + "/b/" + http::UriEncode(bucket) + "/o");
  if (!page_token.empty()) req.query.push_back({"pageToken", page_token});
  if (!prefix.empty()) req.query.push_back({"prefix", prefix});
  VESK_ASSIGN_OR_RETURN(std::string body, Call(req));
  VESK_ASSIGN_OR_RETURN(nlohmann::json j, ParseJson(body, "objects.list"));
  ObjectPage page;
  if (j.contains("items")) {
    if (!j["items"].is_array()) return BadAnswer("objects.list", "items is no list");
    page.objects.reserve(j["items"].size());
    for (const auto& o : j["items"]) {
      if (!o.is_object() || !o.contains("name") || !o["name"].is_string()) {
        return BadAnswer("objects.list", "an object without a name");
      }
      ObjectInfo info;
      info.key = o["name"].get<std::string>();
      // The API sends 64-bit numbers as decimal strings.
      if (o.contains("size")) {
        const auto& s = o["size"];
        if (s.is_string()) {
          const std::string& text = s.get_ref<const std::string&>();
          char* end = nullptr;
          info.size = std::strtoll(text.c_str(), &end, 10);
          // strtoll returns 0 for empty text and leaves end at the terminator, so emptiness needs
          // its own test. "1024" passes; "12x" stops at the "x" and "-5" is negative, so both fail
          // the page.
          if (text.empty() || *end != '\0' || info.size < 0) {
            return BadAnswer("objects.list", fmt::format("size '{}' of '{}'", text, info.key));
          }
        } else if (s.is_number_integer()) {
          info.size = s.get<int64_t>();
        }
      }
      // Unlike size and etag, the creation time is required: a missing one is handed to the parser
      // as "", and a time that does not parse fails the page, so last_modified is set on every
      // object returned.
      const std::string created = o.contains("timeCreated") && o["timeCreated"].is_string()
                                      ? o["timeCreated"].get<std::string>()
                                      : std::string();
      std::optional<Time> t = ParseRfc3339(created);
      if (!t) {
        return BadAnswer("objects.list", fmt::format("timeCreated '{}' of '{}' is no RFC 3339 time",
                                                     created, info.key));
      }
      info.last_modified = *t;
      if (o.contains("etag") && o["etag"].is_string()) info.etag = o["etag"];
      page.objects.push_back(std::move(info));
    }
  }
  page.next_marker = NextToken(j);
  // Derived from the token, so a page marked as truncated always has a marker to go on with.
  page.truncated = !page.next_marker.empty();
  return page;
}

Status GcsClient::ListObjects(const std::string& bucket, const std::string& prefix,
                              const ObjectVisitor& visit) {
  return ListByToken(
      bucket, [&](const std::string& token) { return ListObjectsPage(bucket, prefix, token); },
      visit);
}

Result<http::Response> GcsClient::GetMedia(const std::string& bucket, const std::string& name) {
  // The base path is passed as "" because NewRequest adds it; passing config_.base_path here would
  // put it in twice. Compose and DeleteRequest do the same.
  http::Request req = NewRequest("GET", ObjectPath("", bucket, name));
  req.query.push_back({"alt", "media"});
  // Send rather than Call, so the content is not gathered in memory. Failures while it is read
  // reach the reader and are not retried here.
  return Send(req);
}

Status GcsClient::InsertObject(const std::string& bucket, const std::string& name, ReadStream& body,
                               int64_t length) {
  http::Request req =
      NewRequest("POST", "/upload" + std::string(kApi) + "/b/" + http::UriEncode(bucket) + "/o");
  req.query.push_back({"uploadType", "media"});
  // The object's name travels as a query parameter, so the path ends at the bucket's "/o" and
  // ObjectPath does not fit.
  req.query.push_back({"name", name});
  req.headers.Add("Content-Type", "application/octet-stream");
  // Only a pointer is kept, so body must live until Call returns. Sending uses the stream up and
  // nothing here rewinds it, which is one more reason for repeatable to be false.
  req.body_stream = &body;
  req.body_length = length;
  req.repeatable = false;
  return Call(req).status();
}

Status GcsClient::Compose(const std::string& bucket, const std::string& name,
                          const std::vector<std::string>& sources) {
  http::Request req = NewRequest("POST", ObjectPath("", bucket, name) + "/compose");
  // Starts as an explicit list so that no sources would still give [] and not null. Sources "a"
  // and "b" give [{"name":"a"},{"name":"b"}] and a componentCount of 2; their order is the order
  // of the content in the result.
  nlohmann::ordered_json src = nlohmann::ordered_json::array();
  for (const auto& s : sources) src.push_back({{"name", s}});
  const nlohmann::ordered_json body = {
      {"destination", {{"bucket", bucket}, {"name", name}, {"componentCount", sources.size()}}},
      {"sourceObjects", src}};
  req.body = body.dump();
  req.headers.Add("Content-Type", "application/json");
  // The service may take a while for large sources; it answers at the end.
  req.stall_timeout = std::chrono::minutes(10);
  return Call(req).status();
}

// Carries no token: Send adds that, and in a batch it is the enclosing request that passes through
// Send.
http::Request GcsClient::DeleteRequest(const std::string& bucket, const std::string& name) const {
  return NewRequest("DELETE", ObjectPath("", bucket, name));
}

// Unlike DeleteKeys, this does not turn the failure for an absent object into success; the caller
// gets the Status as it is.
Status GcsClient::DeleteObject(const std::string& bucket, const std::string& name) {
  http::Request req = DeleteRequest(bucket, name);
  return Call(req).status();
}

// The returned service calls back into this client through a captured this, so the client must
// outlive it.
batch::Service GcsClient::NewBatch() {
  batch::Endpoint ep;
  ep.scheme = config_.scheme;
  ep.host = config_.host;
  ep.path = config_.base_path + "/batch" + kApi;
  return batch::Service(
      [this](http::Request& req) {
        // Deleting the same objects again changes nothing: safe to repeat.
        req.repeatable = true;
        return Send(req);
      },
      ep);
}

Result<std::vector<KeyRefusal>> GcsClient::DeleteKeys(const std::string& bucket,
                                                      const std::vector<std::string>& names) {
  std::vector<KeyRefusal> refused;
  std::vector<std::string> pending = names;
  // Calls of a batch that the service answered with 429 or 5xx are sent
  // again in a later batch, as the retry policy allows: deleting twice
  // does no harm.
  for (int attempt = 1; !pending.empty(); ++attempt) {
    if (attempt > 1) http::internal::Wait(retry_, attempt - 1);
    batch::Service svc = NewBatch();
    for (const std::string& name : pending) {
      // The tag carries the name through the batch, so that an answer can be matched to its object
      // without relying on the order of answers.
      VESK_RETURN_IF_ERROR(svc.AddRequest(batch::batchIntercept(DeleteRequest(bucket, name)),
                                          {batch::SetTag(name)}));
    }
    std::vector<std::string> again;
    // One Do need not empty the queue: at 100 calls per batch request, 250 names take three turns.
    while (svc.Count() > 0) {
      // A failed batch request ends the whole deletion. Refusals collected so far are dropped,
      // while objects deleted by earlier batches stay deleted.
      VESK_ASSIGN_OR_RETURN(std::vector<batch::Response> answers, svc.Do());
      for (const batch::Response& r : answers) {
        // An object that is gone counts as deleted.
        if (r.Err.ok() || r.Err.code() == StatusCode::kNotFound) continue;
        const std::string name = r.Tag.value_or("");
        if (attempt < retry_.max_attempts && http::IsRetryable(r.Err, retry_)) {
          again.push_back(name);
        } else {
          refused.push_back({name, r.Err.store_code(), r.Err.message()});
        }
      }
    }
    pending = std::move(again);
  }
  return refused;
}

}  // namespace vesk::gcs
