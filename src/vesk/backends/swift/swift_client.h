#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk/auth/swift_auth.h"
#include "vesk/backends/swift/swift_config.h"
#include "vesk/http/retry.h"
#include "vesk/http/transport.h"
#include "vesk/storage/deletion.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/object.h"

namespace vesk::swift {

// The transport of the Swift client: two marker headers switch a request's
// query string before it goes to Proxied — "X-Multipart" (non-empty) to
// "multipart-manifest=put", then "X-Heartbeat" (non-empty) to "heartbeat=on",
// so the second wins when both are present. Everything else, the marker
// headers included, passes unchanged. Safe for concurrent use.
class QueryAddRoundTripper final : public http::Transport {
 public:
  explicit QueryAddRoundTripper(std::shared_ptr<http::Transport> proxied)
      : Proxied(std::move(proxied)) {}
  Result<http::Response> Send(const http::Request& req) override;

  const std::shared_ptr<http::Transport> Proxied;
};

// Largest page of a container listing Swift serves by default.
inline constexpr int kListingLimit = 10000;

// The outcome of a bulk delete: the names Swift refused (an absent name is
// no refusal).
using Refusals = std::vector<KeyRefusal>;

// A client of the Swift REST interface (account, container and object
// requests) over one transport: authenticates on the first request (v1,
// Keystone v2 or v3, or a given token), renews a refused token once and
// repeats the request, retries what the policy allows, and turns every
// failed answer into a Status. Safe for concurrent use.
class SwiftClient {
 public:
  SwiftClient(SwiftConfig config, std::shared_ptr<http::Transport> transport,
              http::RetryPolicy retry);

  // Container PUT with the given headers (metadata).
  Status PutContainer(const std::string& container, const http::Headers& headers);
  // Container HEAD: its headers.
  Result<http::Headers> HeadContainer(const std::string& container);
  // One page of the account listing (container names).
  Result<std::vector<std::string>> ListContainersPage(const std::string& prefix,
                                                      const std::string& marker, int limit);
  // One page of a container's JSON listing under a literal prefix: at most
  // limit objects, truncated when more follow.
  Result<ObjectPage> ListObjectsPage(const std::string& container, const std::string& prefix,
                                     const std::string& marker, int limit);
  // Every object under prefix, page by page (marker paging), each handed to
  // visit in listing order until it says stop.
  Status ListObjects(const std::string& container, const std::string& prefix,
                     const ObjectVisitor& visit, int limit = kListingLimit);
  // Object GET. The stream pulls the body as it is read and, at its end,
  // fails when the MD5 of the bytes differs from the ETag (large objects,
  // whose ETag is no content digest, are not checked). Size -1 when the
  // answer has no length.
  Result<Download> GetObject(const std::string& container, const std::string& name);
  // Object PUT streamed from body (length -1: sent chunked) with the extra
  // headers; fails when the ETag Swift returns differs from the MD5 of the
  // bytes sent, when check_md5 is set. A body that cannot rewind is sent
  // once.
  Status PutObject(const std::string& container, const std::string& name, ReadStream& body,
                   int64_t length, const http::Headers& headers, bool check_md5 = true);
  // Object PUT of bytes in memory.
  Status PutObjectBytes(const std::string& container, const std::string& name, std::string body,
                        const http::Headers& headers);
  // Server-side COPY of container/name to dst_container/dst_name with the
  // extra headers. The Destination header goes percent-encoded (Swift
  // decodes it). Quiet for as long as `wait` while Swift copies.
  Status CopyObject(const std::string& container, const std::string& name,
                    const std::string& dst_container, const std::string& dst_name,
                    const http::Headers& headers, std::chrono::milliseconds wait);
  Status DeleteObject(const std::string& container, const std::string& name,
                      const std::vector<http::QueryParam>& query = {});
  // Bulk delete of names of one container (at most 10,000). Swift answers
  // 200 whatever happened: its JSON tells the outcome. Names it refused are
  // returned; a request that did not run through (the answer's status is a
  // failure that names no object, or fewer names were handled than sent)
  // fails whole.
  Result<Refusals> BulkDelete(const std::string& container, const std::vector<std::string>& names);

 private:
  // Sends req (path relative to the account: "" or "/container[/object]")
  // with the session's address and token, retrying as the policy allows; a
  // 401 renews the token once and sends again. on_answer reads a successful
  // answer.
  template <typename T>
  Result<T> Run(http::Request& req, bool object,
                const std::function<Result<T>(http::Response&)>& on_answer);
  Result<std::string> Call(http::Request& req, bool object);
  Result<auth::SwiftSession> SessionFor(bool renew, const std::string& stale);
  // One authentication request, with the policy's retries; mu_ held.
  Result<auth::SwiftSession> Login();
  bool CanRenew() const { return !config_.auth.auth_url.empty(); }

  const SwiftConfig config_;
  const std::shared_ptr<http::Transport> transport_;
  const http::RetryPolicy retry_;
  std::mutex mu_;  // guards session_ and last_login_; held while authenticating
  std::optional<auth::SwiftSession> session_;
  std::atomic<uint64_t> logins_{0};  // logins ended; written with mu_ held
  Status last_login_;                // how the last one ended
};

// The path of a container or object below the account, percent-encoded:
// "/container" or "/container/name".
std::string SwiftPath(const std::string& container, const std::string& name = "");

// Turns a failed Swift answer into a Status: "Object Not Found", "Container
// Not Found", "Authorization Failed", ... with Swift's text and "(status
// code: N)", of the kind the HTTP status names (HttpFailureCode).
Status SwiftErrorStatus(int http_status, std::string_view body, bool object);

}  // namespace vesk::swift
