/*
 * Talks to a Swift object store over its REST interface. Operations build a request with a path
 * relative to the account and pass it to Run, directly or through Call; Run adds the storage
 * address and token of the current session, sends with retries, and turns error answers into a
 * Status. The session is shared by all calls of a client and guarded by a mutex; it is made on
 * first need and renewed once per call after a 401. Plain uploads and downloads pass through
 * streams that compute the MD5 on the way, to be compared with Swift's ETag.
 */
#include "vesk/backends/swift/swift_client.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vesk/auth/crypto.h"
#include "vesk/base/time_parse.h"
#include "vesk/http/url.h"

namespace vesk::swift {
namespace {

using nlohmann::json;

// The cast matters: std::tolower is undefined for negative values, which a plain char above 127
// can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An ETag that is the MD5 of the content: 32 hex digits (quotes dropped).
std::optional<std::string> ContentMd5(std::string etag) {
  // Only the form is tested here. The ETag of a large object can look just the same without being
  // a digest of its bytes, so GetObject also looks at the headers before it relies on the result.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  if (etag.size() != 32) return std::nullopt;
  for (char c : etag) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return Lower(etag);
}

// Swift's error pages are short HTML ("<html><h1>Not Found</h1><p>The
// resource could not be found.</p></html>"): their text without the tags.
std::string PlainText(std::string_view body) {
  std::string out;
  bool in_tag = false;
  for (char c : body) {
    if (c == '<') {
      in_tag = true;
      // A tag leaves at most one blank between texts: "<h1>Not Found</h1><p>The resource" becomes
      // "Not Found The resource", since the blank put in at "</h1>" keeps "<p>" from adding
      // another.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
  }
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Keeps a long proxy or error page from flooding the message: at most 200 bytes of text and the
  // dots.
  if (out.size() > 200) out = out.substr(0, 200) + "...";
  return out;
}

// A request body that is hashed (MD5) as the transport reads it.
class HashingStream final : public ReadStream {
 public:
  // Borrows inner, which must outlive this stream. The hasher sits behind a pointer so that Rewind
  // can put a fresh one in its place.
  explicit HashingStream(ReadStream& inner)
      : inner_(inner), hasher_(std::make_unique<auth::Hasher>(auth::Hasher::Kind::kMd5)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    VESK_ASSIGN_OR_RETURN(size_t got, inner_.Read(buf, n));
    hasher_->Update(std::string_view(buf, got));
    return got;
  }
  std::optional<int64_t> Length() const override { return inner_.Length(); }
  // A retry sends the body from its start, so the hash must start over too; otherwise the bytes of
  // the broken attempt would count in the digest. The hasher is replaced only once the inner
  // stream has really gone back.
  Status Rewind() override {
    VESK_RETURN_IF_ERROR(inner_.Rewind());
    hasher_ = std::make_unique<auth::Hasher>(auth::Hasher::Kind::kMd5);
    return Status::OK();
  }
  // Covers the bytes read since the last successful Rewind, that is, those of the last attempt.
  // Ask for it once, after the request is over.
  std::string Digest() { return auth::Hex(hasher_->Finish()); }

 private:
  ReadStream& inner_;
  std::unique_ptr<auth::Hasher> hasher_;
};

// A download that checks, when the body ends, that its MD5 is the ETag.
class CheckedBody final : public ReadStream {
 public:
  // The bytes reach the reader before the verdict does: damage shows only as a failure of the read
  // that would have reported the end. A reader must therefore read up to that end before relying
  // on the data, and one that stops early gets no check.
  CheckedBody(std::unique_ptr<ReadStream> inner, std::string md5, std::string name)
      : inner_(std::move(inner)),
        md5_(std::move(md5)),
        name_(std::move(name)),
        hasher_(auth::Hasher::Kind::kMd5) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The failure sticks, so that a reader who tries again after a mismatch does not see a normal
    // end of the body.
    if (!failure_.ok()) return failure_;
    Result<size_t> got = inner_->Read(buf, n);
    // A read into an empty buffer also yields 0 bytes without being at the end; it must not set
    // off the comparison.
    if (!got.ok() || n == 0) return got;
    if (*got > 0) {
      hasher_.Update(std::string_view(buf, *got));
      return got;
    }
    if (!checked_) {
      // Readers may ask again after the end; the flag keeps the hash from being finished a second
      // time.
      checked_ = true;
      const std::string digest = auth::Hex(hasher_.Finish());
      if (digest != md5_) {
        failure_ = Status(StatusCode::kIOError,
                          fmt::format("object '{}' is damaged: the MD5 of its bytes is {}, its "
                                      "ETag {}",
                                      name_, digest, md5_));
        return failure_;
      }
    }
    return got;
  }
  Status Close() override { return inner_->Close(); }
  std::optional<int64_t> Length() const override { return inner_->Length(); }

 private:
  std::unique_ptr<ReadStream> inner_;
  const std::string md5_;
  const std::string name_;
  auth::Hasher hasher_;
  bool checked_ = false;
  Status failure_;
};

// The container and object of a bulk-delete error entry ("/c/o",
// percent-encoded).
std::string ObjectOfEntry(const std::string& entry, const std::string& container) {
  // Decoding comes first because the container name is encoded as well. With container "logs",
  // "/logs/a%20b" gives "a b".
  std::string path = http::UriDecode(entry);
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  // The slash in the comparison keeps container "log" from matching "logs/a". An entry that does
  // not lie in the container is returned with its full path, so the refusal can still be reported.
  if (path.starts_with(container + "/")) return path.substr(container.size() + 1);
  return path;
}

}  // namespace

// Callers that can set headers but not the query ask for one through X-Multipart or X-Heartbeat;
// an empty value counts as absent. Requests without either go through untouched.
Result<http::Response> QueryAddRoundTripper::Send(const http::Request& req) {
  const bool multipart = !req.headers.Get("X-Multipart").value_or("").empty();
  const bool heartbeat = !req.headers.Get("X-Heartbeat").value_or("").empty();
  if (!multipart && !heartbeat) return Proxied->Send(req);
  // The request is const and may be sent again by a retry, so the query is changed on a copy. Each
  // assignment replaces the query the request came with.
  http::Request sent = req;
  if (multipart) sent.query = {{"multipart-manifest", "put"}};
  if (heartbeat) sent.query = {{"heartbeat", "on"}};
  return Proxied->Send(sent);
}

// Slashes in an object name stay path separators while its other special characters are encoded:
// container "c" and name "a/b c" give "/c/a/b%20c". An empty name addresses the container itself.
std::string SwiftPath(const std::string& container, const std::string& name) {
  std::string p = "/" + http::UriEncode(container);
  if (!name.empty()) p += "/" + http::UriEncode(name, /*keep_slash=*/true);
  return p;
}

// The object flag says what the request addressed, since the same status reads differently for
// each: 404 is a missing object or a missing container, 409 a write conflict or a container that
// still holds objects.
Status SwiftErrorStatus(int http_status, std::string_view body, bool object) {
  std::string what;
  switch (http_status) {
    case 401:
      what = "Authorization Failed";
      break;
    case 403:
      what = "Operation forbidden";
      break;
    case 404:
      what = object ? "Object Not Found" : "Container Not Found";
      break;
    case 409:
      what = object ? "Conflict" : "Container Not Empty";
      break;
    case 411:
      what = "Length Required";
      break;
    case 413:
      what = "Request Entity Too Large";
      break;
    case 422:
      what = "Object Corrupted";
      break;
    default:
      what = "HTTP Error";
  }
  const std::string text = PlainText(body);
  if (!text.empty()) what += ": " + text;
  // Swift has no error codes of its own: the HTTP status is the kind (its
  // 409s are "not empty" and write conflicts, never "already exists").
  return Status::Remote(HttpFailureCode(http_status), http_status, "",
                        fmt::format("{} (status code: {})", what, http_status));
}

SwiftClient::SwiftClient(SwiftConfig config, std::shared_ptr<http::Transport> transport,
                         http::RetryPolicy retry)
    : config_(std::move(config)), transport_(std::move(transport)), retry_(std::move(retry)) {
  // A ready token is of use only together with its address; given both, the first request goes out
  // without a login. An address alone is kept for SessionFor, which puts it in place of the one
  // the login returns.
  if (!config_.storage_url.empty() && !config_.token.empty()) {
    session_ = auth::SwiftSession{config_.storage_url, config_.token};
  }
}

// Returns the shared session, logging in when there is none or when renew is set and the session
// still holds the token stale. The lock is held during the login, so calls that need a session at
// that time wait for its outcome instead of logging in side by side.
Result<auth::SwiftSession> SwiftClient::SessionFor(bool renew, const std::string& stale) {
  // Must be read before the lock is taken. A call that reads 4, waits, and then finds 5 knows that
  // a login ended meanwhile and shares its failure; a call arriving later reads 5 both times and
  // makes its own attempt. Read under the lock, the two values could not differ.
  const uint64_t logins_before = logins_.load();
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have renewed the token meanwhile.
  if (session_ && (!renew || session_->token != stale)) return *session_;
  // A login that failed while this call waited for it is this call's
  // failure too: otherwise every call waiting behind a server that does not
  // answer would make all the attempts once more, one call after another.
  if (logins_.load() != logins_before && !last_login_.ok()) return last_login_;
  Result<auth::SwiftSession> s = Login();
  // Failed logins count too, since they are the ones the waiting calls look for. After a failure
  // the old session stays in place.
  ++logins_;
  last_login_ = s.status();
  if (!s.ok()) return s.status();
  // A configured storage address wins over the one the login answered with.
  if (!config_.storage_url.empty()) s->storage_url = config_.storage_url;
  session_ = *s;
  return *s;
}

// Runs with mu_ held, so it must not go through Run or SessionFor, which would lock the mutex
// again. The wait between retries is also spent under the lock.
Result<auth::SwiftSession> SwiftClient::Login() {
  VESK_ASSIGN_OR_RETURN(http::Request req, auth::SwiftAuthRequest(config_.auth));
  if (!config_.user_agent.empty()) req.headers.Set("User-Agent", config_.user_agent);
  return http::RetryRequest<auth::SwiftSession>(retry_, req, [&]() -> Result<auth::SwiftSession> {
    VESK_ASSIGN_OR_RETURN(http::Response resp, transport_->Send(req));
    VESK_ASSIGN_OR_RETURN(std::string body, http::ReadBody(resp, 4 << 20));
    return auth::SwiftAuthAnswer(config_.auth, resp.status, resp.headers, body);
  });
}

// Sends req, whose path is relative to the account, and passes a successful answer to on_answer;
// other answers become a SwiftErrorStatus. on_answer runs inside the retry loop and may be called
// more than once, so it must build its result afresh each time. The request is changed in place
// and holds the full address afterwards.
template <typename T>
Result<T> SwiftClient::Run(http::Request& req, bool object,
                           const std::function<Result<T>(http::Response&)>& on_answer) {
  // Kept because req.path is overwritten in every round. With the base path "/v1/AUTH_x/" and
  // "/c/o" the request goes to "/v1/AUTH_x/c/o"; building on req.path in a second round would put
  // the base in twice.
  const std::string rel = req.path;
  std::string stale;
  for (int round = 0;; ++round) {
    // The first round takes whatever session there is; the second names the token that was
    // refused, so that a newer one fetched by another thread is used without a login.
    VESK_ASSIGN_OR_RETURN(auth::SwiftSession s, SessionFor(round > 0, stale));
    auto base = http::ParseUrl(s.storage_url);
    if (!base) {
      return Status(StatusCode::kRemote,
                    fmt::format("Swift: invalid storage address '{}'", s.storage_url));
    }
    while (!base->path.empty() && base->path.back() == '/') base->path.pop_back();
    req.scheme = base->scheme;
    req.host = base->host;
    req.path = base->path + rel;
    if (req.path.empty()) req.path = "/";
    req.headers.Set("X-Auth-Token", s.token);
    if (!config_.user_agent.empty()) req.headers.Set("User-Agent", config_.user_agent);
    Result<T> r = http::RetryRequest<T>(retry_, req, [&]() -> Result<T> {
      VESK_ASSIGN_OR_RETURN(http::Response resp, transport_->Send(req));
      if (resp.ok()) return on_answer(resp);
      // An error page that cannot be read must not hide the HTTP status, so the status is then
      // reported without its text.
      Result<std::string> body = http::ReadBody(resp, 1 << 20);
      return SwiftErrorStatus(resp.status, body.ok() ? *body : "", object);
    });
    // A token that expired (or was revoked) is renewed once.
    if (round > 0 || r.ok() || r.status().http_status() != 401 || !CanRenew()) return r;
    // The refused attempt may have consumed the body. If it cannot be rewound, the 401 is
    // returned, because a second round would send a truncated body.
    if (req.body_stream != nullptr && !req.body_stream->Rewind().ok()) return r;
    stale = s.token;
  }
}

// For answers that are wanted whole as text; ReadBody is given a limit of 64 MiB.
Result<std::string> SwiftClient::Call(http::Request& req, bool object) {
  return Run<std::string>(req, object,
                          [](http::Response& r) { return http::ReadBody(r, 64 << 20); });
}

Status SwiftClient::PutContainer(const std::string& container, const http::Headers& headers) {
  http::Request req;
  req.method = "PUT";
  req.path = SwiftPath(container);
  req.headers = headers;
  return Call(req, false).status();
}

Result<http::Headers> SwiftClient::HeadContainer(const std::string& container) {
  http::Request req;
  req.method = "HEAD";
  req.path = SwiftPath(container);
  // Uses Run because the answer is in the headers, which Call does not return.
  return Run<http::Headers>(req, false, [](http::Response& r) -> Result<http::Headers> {
    VESK_RETURN_IF_ERROR(http::ReadBody(r).status());
    return std::move(r.headers);
  });
}

// Returns one page of names after marker and does not say whether more follow; the caller has to
// find the end of the listing itself.
Result<std::vector<std::string>> SwiftClient::ListContainersPage(const std::string& prefix,
                                                                 const std::string& marker,
                                                                 int limit) {
  http::Request req;
  // An empty path addresses the account, whose listing is its containers.
  req.path = "";
  req.query = {{"format", "json"}, {"limit", std::to_string(limit)}};
  if (!marker.empty()) req.query.push_back({"marker", marker});
  if (!prefix.empty()) req.query.push_back({"prefix", prefix});
  VESK_ASSIGN_OR_RETURN(std::string body, Call(req, false));
  // An empty body counts as an empty listing. With exceptions turned off, broken JSON yields a
  // discarded value, which the array test then refuses.
  json doc = json::parse(body.empty() ? "[]" : body, nullptr, false);
  if (!doc.is_array()) return Status(StatusCode::kRemote, "Swift: bad account listing");
  std::vector<std::string> names;
  for (const json& e : doc) {
    if (e.is_object() && e.contains("name") && e["name"].is_string()) {
      names.push_back(e["name"].get<std::string>());
    }
  }
  return names;
}

Result<ObjectPage> SwiftClient::ListObjectsPage(const std::string& container,
                                                const std::string& prefix,
                                                const std::string& marker, int limit) {
  // Swift does not say whether a listing goes on: one name more than the
  // page tells, so a full last page costs no extra request.
  const bool probe = limit < kListingLimit;
  http::Request req;
  req.path = SwiftPath(container);
  // With a limit of 100 this asks for 101 names: 101 back mean that more follow, and the extra one
  // is cut off below; 100 or fewer mean the end. At kListingLimit itself no extra name is asked
  // for.
  req.query = {{"format", "json"}, {"limit", std::to_string(probe ? limit + 1 : limit)}};
  if (!marker.empty()) req.query.push_back({"marker", marker});
  if (!prefix.empty()) req.query.push_back({"prefix", prefix});
  VESK_ASSIGN_OR_RETURN(std::string body, Call(req, false));
  json doc = json::parse(body.empty() ? "[]" : body, nullptr, false);
  if (!doc.is_array()) {
    return Status(StatusCode::kRemote,
                  fmt::format("Swift: bad listing of container '{}'", container));
  }
  ObjectPage page;
  page.objects.reserve(doc.size());
  for (const json& e : doc) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
    ObjectInfo o;
    o.key = e["name"].get<std::string>();
    if (e.contains("bytes") && e["bytes"].is_number_integer()) o.size = e["bytes"].get<int64_t>();
    if (e.contains("hash") && e["hash"].is_string()) o.etag = e["hash"].get<std::string>();
    if (e.contains("last_modified") && e["last_modified"].is_string()) {
      // An unreadable or missing time leaves the field at its default instead of failing the
      // listing.
      if (auto t = ParseRfc3339(e["last_modified"].get<std::string>())) o.last_modified = *t;
    }
    page.objects.push_back(std::move(o));
  }
  if (probe) {
    page.truncated = static_cast<int>(page.objects.size()) > limit;
    // The name cut off is not lost: a next request whose marker is the last name kept brings it
    // first.
    if (page.truncated) page.objects.resize(static_cast<size_t>(limit));
  } else {
    // A full page may be followed by more; the next request tells.
    page.truncated = static_cast<int>(page.objects.size()) >= limit;
  }
  return page;
}

Status SwiftClient::ListObjects(const std::string& container, const std::string& prefix,
                                const ObjectVisitor& visit, int limit) {
  // Each page is a call of its own, so a token that expires in the middle of a long listing is
  // renewed for the page that met the 401.
  return ListByMarker(
      container,
      [&](const std::string& marker) { return ListObjectsPage(container, prefix, marker, limit); },
      visit);
}

// The response is handed out with its body unread, so retries and the token renewal cover only the
// way to the headers. A connection that breaks later shows up in the caller's reads.
Result<Download> SwiftClient::GetObject(const std::string& container, const std::string& name) {
  http::Request req;
  req.path = SwiftPath(container, name);
  VESK_ASSIGN_OR_RETURN(
      http::Response resp,
      Run<http::Response>(
          req, true, [](http::Response& r) -> Result<http::Response> { return std::move(r); }));
  // Large objects (SLO, DLO) carry an ETag that is no digest of the bytes.
  const bool large =
      resp.headers.Has("X-Static-Large-Object") || resp.headers.Has("X-Object-Manifest");
  // An ETag of another form is no error: the download then goes unchecked.
  auto md5 = ContentMd5(resp.headers.Get("Etag").value_or(""));
  if (!large && md5) {
    resp.body = std::make_unique<CheckedBody>(std::move(resp.body), *md5, name);
  }
  return DownloadOf(std::move(resp.body));
}

// Uploads length bytes from body, which must be able to rewind if a sent attempt is to be repeated
// after a 401. With check_md5 the ETag in the answer must be the MD5 of the bytes sent; pass false
// for requests whose ETag is something else.
Status SwiftClient::PutObject(const std::string& container, const std::string& name,
                              ReadStream& body, int64_t length, const http::Headers& headers,
                              bool check_md5) {
  HashingStream hashed(body);
  http::Request req;
  req.method = "PUT";
  req.path = SwiftPath(container, name);
  req.headers = headers;
  req.body_stream = &hashed;
  req.body_length = length;
  VESK_ASSIGN_OR_RETURN(
      http::Headers answer,
      Run<http::Headers>(req, true, [](http::Response& r) -> Result<http::Headers> {
        VESK_RETURN_IF_ERROR(http::ReadBody(r).status());
        return std::move(r.headers);
      }));
  if (!check_md5) return Status::OK();
  const std::string sent = hashed.Digest();
  const std::string etag = answer.Get("Etag").value_or("");
  // A missing ETag, or one that is no MD5, gives nullopt here and so counts as damage too. The
  // object is already stored by then, and this call does not remove it.
  if (ContentMd5(etag) != sent) {
    return Status(StatusCode::kIOError,
                  fmt::format("upload of '{}' to container '{}' is damaged: Swift's ETag '{}' is "
                              "not the MD5 {} of the bytes sent",
                              name, container, etag, sent));
  }
  return Status::OK();
}

// The body is part of the request and needs no rewinding for another attempt. The ETag is not
// compared.
Status SwiftClient::PutObjectBytes(const std::string& container, const std::string& name,
                                   std::string body, const http::Headers& headers) {
  http::Request req;
  req.method = "PUT";
  req.path = SwiftPath(container, name);
  req.headers = headers;
  req.body = std::move(body);
  return Call(req, true).status();
}

// Copies inside the service, without the bytes passing through this client. The HTTP status alone
// does not settle the outcome, because a failure can also be told in the body of a successful
// answer.
Status SwiftClient::CopyObject(const std::string& container, const std::string& name,
                               const std::string& dst_container, const std::string& dst_name,
                               const http::Headers& headers, std::chrono::milliseconds wait) {
  http::Request req;
  req.method = "COPY";
  req.path = SwiftPath(container, name);
  req.headers = headers;
  // Swift percent-decodes Destination: names holding "%", blanks or
  // non-ASCII bytes survive only encoded.
  req.headers.Set("Destination", SwiftPath(dst_container, dst_name).substr(1));
  // Copying the same source again writes the same object.
  req.repeatable = true;
  req.stall_timeout = wait;
  VESK_ASSIGN_OR_RETURN(std::string body, Call(req, true));
  // With heartbeat=on, Swift versions that honour it answer 202 at once and
  // tell the outcome at the end of the body.
  const size_t brace = body.find('{');
  // Searching for the brace skips the blanks sent as heartbeats before the JSON. A body without
  // one adds nothing, and the HTTP status that Run accepted stands.
  if (brace != std::string::npos) {
    json doc = json::parse(body.substr(brace), nullptr, false);
    if (doc.is_object() && doc.contains("Response Status") && doc["Response Status"].is_string()) {
      const std::string st = doc["Response Status"].get<std::string>();
      if (!st.starts_with("2")) {
        // Reads the leading digits: "404 Not Found" gives 404. This failure is found after Run has
        // returned, so it is not retried here.
        const int code = std::atoi(st.c_str());
        return Status::Remote(
            HttpFailureCode(code), code, "",
            fmt::format("copy of '{}' to '{}' failed: {} {}", name, dst_name, st,
                        doc.contains("Response Body") && doc["Response Body"].is_string()
                            ? doc["Response Body"].get<std::string>()
                            : ""));
      }
    }
  }
  return Status::OK();
}

// A missing object comes back as a 404 failure here, whereas BulkDelete counts it as deleted. The
// query goes out as given.
Status SwiftClient::DeleteObject(const std::string& container, const std::string& name,
                                 const std::vector<http::QueryParam>& query) {
  http::Request req;
  req.method = "DELETE";
  req.path = SwiftPath(container, name);
  req.query = query;
  return Call(req, true).status();
}

// Deletes many objects with one request and returns the names that Swift refused; an empty list
// means that the names are gone. A failed Status means that the outcome of at least some names is
// not known from the result.
Result<Refusals> SwiftClient::BulkDelete(const std::string& container,
                                         const std::vector<std::string>& names) {
  http::Request req;
  req.method = "DELETE";
  req.path = "";
  req.query = {{"bulk-delete", "1"}};
  req.headers.Add("Accept", "application/json");
  req.headers.Add("Content-Type", "text/plain");
  // One encoded path per line: a line break inside a name becomes "%0A" and cannot split it into
  // two entries.
  for (const std::string& n : names) req.body += SwiftPath(container, n) + "\n";
  // Swift deletes with many subrequests and sends a blank every
  // yield_frequency (10 s unless configured otherwise) while it works, so
  // the transport's own limit holds: a server that hangs fails the call as
  // soon as any other request's would.
  return Run<Refusals>(req, false, [&](http::Response& r) -> Result<Refusals> {
    VESK_ASSIGN_OR_RETURN(std::string body, http::ReadBody(r, 64 << 20));
    json doc = json::parse(body, nullptr, false);
    // The HTTP status is sent before the work is done, so the real outcome is the "Response
    // Status" in the body, and an answer without it cannot be judged.
    if (!doc.is_object() || !doc.contains("Response Status") ||
        !doc["Response Status"].is_string()) {
      return Status(StatusCode::kRemote,
                    fmt::format("bulk delete in container '{}': unreadable answer", container));
    }
    const std::string status = doc["Response Status"].get<std::string>();
    const int code = std::atoi(status.c_str());
    Refusals refused;
    // Stays true only if the overall status is 401 and no name was refused for another reason. A
    // single "403" entry clears it, and the refusals are then returned name by name.
    bool unauthorized = code == 401;
    if (doc.contains("Errors") && doc["Errors"].is_array()) {
      for (const json& e : doc["Errors"]) {
        if (!e.is_array() || e.size() < 2 || !e[0].is_string()) continue;
        const std::string why = e[1].is_string() ? e[1].get<std::string>() : e[1].dump();
        if (why.starts_with("404")) continue;  // already gone: counts as deleted
        unauthorized = unauthorized && why.starts_with("401");
        // The code is the text before the first blank, "409" for "409 Conflict"; a reason without
        // a blank is taken whole.
        refused.push_back(
            {ObjectOfEntry(e[0].get<std::string>(), container), why.substr(0, why.find(' ')), why});
      }
    }
    // Every name refused for the token: renewed once by Run.
    if (unauthorized) return SwiftErrorStatus(401, "", false);
    // Refused names count as handled: of 10 names, 7 deleted, 1 not found and 2 refused make 10,
    // so the request got through its list.
    const int64_t handled = doc.value("Number Deleted", int64_t{0}) +
                            doc.value("Number Not Found", int64_t{0}) +
                            static_cast<int64_t>(refused.size());
    const std::string text = doc.contains("Response Body") && doc["Response Body"].is_string()
                                 ? doc["Response Body"].get<std::string>()
                                 : "";
    // A failing status with refusals is not an error of the whole call, since the refusals already
    // say which names failed and why.
    if ((code < 200 || code >= 300) && refused.empty()) {
      return Status::Remote(HttpFailureCode(code), code, "",
                            fmt::format("bulk delete in container '{}' failed: {}{}", container,
                                        status, text.empty() ? "" : ": " + text));
    }
    // Fewer names handled than sent means that Swift stopped on the way. With 6 deleted and 1
    // refused of 10, returning only the refusal would pass the other 3 off as deleted.
    if (handled < static_cast<int64_t>(names.size())) {
      return Status::Remote(
          code, "",
          fmt::format("bulk delete in container '{}' stopped after {} of {} names: {}{}", container,
                      handled, names.size(), status, text.empty() ? "" : ": " + text));
    }
    return refused;
  });
}

}  // namespace vesk::swift
