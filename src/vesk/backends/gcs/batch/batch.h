#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/status.h"
#include "vesk/http/message.h"

// Batched calls of the Cloud Storage JSON API: many calls sent as one
// multipart/mixed request to the batch endpoint, and the multipart answer
// split back into one result per call, by position. The format is Google's
// published one ("Sending batch requests", Cloud Storage JSON API).
namespace vesk::gcs::batch {

// The most calls the service takes in one batch request; it refuses more.
inline constexpr int kMaxBatchCalls = 100;

// Header names never carried into a sub-request (compared as written).
const std::set<std::string>& skipHeaders();

// One captured call: what a sub-request of the batch carries.
struct requestData {
  std::string method;
  // The request target: the escaped path, and "?" and the query when there
  // is one.
  std::string uri;
  // The call's headers without skipHeaders, by name in byte order.
  std::map<std::string, std::vector<std::string>> header;
  std::string body;

  // "Batched Request: METHOD uri".
  std::string Text() const;
};

// Captures a finished call instead of sending it. Refuses media uploads
// (the batch endpoint does not take them) and bodies that are not JSON.
// A streamed body is read to its declared length.
Result<requestData> batchIntercept(const http::Request& req);

// Gives the value of an Authorization header of a sub-request.
class Credentialer {
 public:
  virtual ~Credentialer() = default;
  virtual Result<std::string> Authorization() = 0;
};

// One queued call.
struct Request {
  requestData data;
  int8_t status = 0;
  // When set, a successful answer's JSON body is decoded into it.
  std::shared_ptr<nlohmann::json> resultPtr;
  // The caller's label, handed back in the Response.
  std::optional<std::string> tag;
  std::shared_ptr<Credentialer> credentialer;

  // The tag as text; "<nil>" without one.
  std::string String() const;
};

using RequestOption = std::function<Status(Request&)>;
// The option that labels a request.
RequestOption SetTag(std::string tag);

// The outcome of one call.
struct Response {
  std::shared_ptr<nlohmann::json> Result;
  std::optional<std::string> Tag;
  Status Err;
  int status_code = 0;  // 0 when the call failed
  http::Headers header;
};

// Response of a call that succeeded: its body decoded into the request's
// resultPtr when there is one ("No JSON data returned" without a body).
Response NewResponse(const std::string_view* body, const Request& req);
// Response of a call that failed.
Response ErrorResponse(const Request& req, Status err);

// A cancellation signal for DoCtx.
class Context {
 public:
  void Cancel() { cancelled_ = true; }
  // The failure of a cancelled context; OK otherwise.
  Status Err() const {
    return cancelled_ ? Status(StatusCode::kCancelled, "context canceled") : Status::OK();
  }

 private:
  std::atomic<bool> cancelled_{false};
};

// Matches the parts of a multipart answer to the requests by position.
Result<std::vector<Response>> ProcessBody(const Context& ctx, std::string_view body,
                                          const std::string& boundary,
                                          const std::vector<Request>& requests);

// Where the batch request goes.
struct Endpoint {
  std::string scheme = "https";
  std::string host = "storage.googleapis.com";
  std::string path = "/batch/storage/v1";
};

// One batch queue. The sender sends the outer request (the store's
// authorized client: bearer token, retries, a failed answer turned into
// its Status). AddRequest and Count may be called from several threads;
// a send takes the requests at the front of the queue, whoever queued
// them, so callers that must read back only their own answers use a
// Service each.
class Service {
 public:
  using Sender = std::function<Result<http::Response>(http::Request&)>;
  Service(Sender client, Endpoint endpoint)
      : Client(std::move(client)), endpoint_(std::move(endpoint)) {}

  Sender Client;
  // Calls per batch request: 1 to 100 as given, anything else 100.
  int MaxRequests = 0;
  // Called with "Request" and the whole request body, and with "Response"
  // and the whole answer body.
  std::function<void(std::string_view label, std::string_view bytes)> DebugFunc;
  // Bytes reserved up front for a batch body.
  size_t initBuffSize = 0;

  // Queues a captured call; a capture failure is returned unchanged and
  // nothing is queued, as when an option fails.
  Status AddRequest(Result<requestData> captured, const std::vector<RequestOption>& opts = {});
  // A call that was made instead of captured (OK) cannot be queued; any
  // other failure is returned unchanged.
  Status AddRequest(const Status& made);

  size_t Count() const;
  std::vector<Request> RequestList() const;

  // Sends up to the limit of queued calls as one request and returns one
  // Response per call sent, in queue order; the rest stay queued. A failure
  // of the whole request returns no responses, and the calls it took are
  // gone.
  Result<std::vector<Response>> Do();
  Result<std::vector<Response>> DoCtx(const Context& ctx);

 private:
  const Endpoint endpoint_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

// "BatchApi: Request Write Error: (tag) text".
Status batchError(const Request& req, const Status& err);

}  // namespace vesk::gcs::batch
