/*
 * Collects JSON API calls as captured data, sends them as one multipart/mixed POST and turns the
 * multipart answer back into one result per call. A call is first captured from a finished
 * request, then queued with its options; a send moves the front of the queue out, writes those
 * calls into one body and hands it to the sender. The answer's parts are paired with the moved-out
 * calls by position, so their order must not change on the way. The mutex guards the queue alone;
 * writing, sending and parsing run without it.
 */
#include "vesk/backends/gcs/batch/batch.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "vesk/auth/crypto.h"
#include "vesk/backends/gcs/api_error.h"
#include "vesk/http/multipart.h"
#include "vesk/http/transport.h"

namespace vesk::gcs::batch {
namespace {

constexpr char kUserAgent[] = "vesk-gcs-batch/0.1";
// A batch answer holds at most 100 small answers.
constexpr size_t kMaxAnswer = 64 << 20;

Status Failure(std::string text) { return Status(StatusCode::kRemote, std::move(text)); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One sub-response of the answer.
Response parseMimePart(const http::BodyPart& part, const Request& req) {
  const std::string type = part.headers.Get("Content-Type").value_or("");
  // A wrong type, an unreadable inner message or a status outside 2xx fails this call alone; the
  // other parts of the answer are still processed.
  if (type != "application/http") {
    return ErrorResponse(req, Failure(fmt::format("Batch Api: Invalid Content Type: {}", type)));
  }
  Result<http::HttpMessage> msg = http::ParseHttpResponse(part.body);
  if (!msg.ok()) return ErrorResponse(req, msg.status());
  if (msg->status < 200 || msg->status > 299) {
    return ErrorResponse(req, GoogleApiError(msg->status, msg->body));
  }
  Response r = NewResponse(&msg->body, req);
  r.status_code = msg->status;
  r.header = std::move(msg->headers);
  return r;
}

}  // namespace

const std::set<std::string>& skipHeaders() {
  static const std::set<std::string> kSkip = {"host", "User-Agent"};
  return kSkip;
}

std::string requestData::Text() const { return fmt::format("Batched Request: {} {}", method, uri); }

Result<requestData> batchIntercept(const http::Request& req) {
  if (req.path.rfind("/upload", 0) == 0) {
    return Failure("BatchApi: Media Uploads not allowed for a BatchItem");
  }
  const std::string type = req.headers.Get("Content-Type").value_or("");
  if (!type.empty() && type != "application/json") {
    return Failure(fmt::format("BatchApi: Expected application/json content; got {}", type));
  }
  requestData d;
  d.method = req.method;
  d.uri = req.path.empty() ? "/" : req.path;
  if (const std::string q = req.QueryString(); !q.empty()) d.uri += "?" + q;
  for (const http::Header& h : req.headers.fields()) {
    if (skipHeaders().contains(h.name)) continue;
    d.header[h.name].push_back(h.value);
  }
  if (req.body_stream != nullptr) {
    const int64_t want = req.body_length;
    if (want < 0) return Failure("BatchApi: a batched call needs a body of known length");
    d.body.resize(static_cast<size_t>(want));
    size_t got = 0;
    // Read may hand back fewer bytes than asked for, so the loop runs until the declared length is
    // reached or a read gives 0. The resize after it cuts the buffer to what arrived, so the
    // Content-Length that DoCtx writes matches the bytes sent.
    while (got < d.body.size()) {
      Result<size_t> n = req.body_stream->Read(d.body.data() + got, d.body.size() - got);
      if (!n.ok()) {
        (void)req.body_stream->Close();
        return n.status();
      }
      if (*n == 0) break;
      got += *n;
    }
    d.body.resize(got);
    (void)req.body_stream->Close();
  } else {
    d.body = req.body;
  }
  return d;
}

std::string Request::String() const { return tag ? *tag : "<nil>"; }

RequestOption SetTag(std::string tag) {
  return [tag = std::move(tag)](Request& r) {
    r.tag = tag;
    return Status::OK();
  };
}

Response NewResponse(const std::string_view* body, const Request& req) {
  Response r;
  r.Tag = req.tag;
  // Without a resultPtr the body is not looked at, so an answer that is empty or not JSON still
  // counts as success, as a delete needs. When parsing fails, the caller's value keeps what it
  // held.
  if (!req.resultPtr) return r;
  r.Result = req.resultPtr;
  if (body == nullptr) {
    r.Err = Failure("No JSON data returned");
    return r;
  }
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    r.Err = Failure("invalid JSON in the answer of a batched call");
  } else {
    *req.resultPtr = std::move(j);
  }
  return r;
}

Response ErrorResponse(const Request& req, Status err) {
  Response r;
  r.Result = req.resultPtr;
  r.Tag = req.tag;
  r.Err = std::move(err);
  return r;
}

Status batchError(const Request& req, const Status& err) {
  return Failure(
      fmt::format("BatchApi: Request Write Error: ({}) {}", req.String(), err.message()));
}

Status Service::AddRequest(Result<requestData> captured, const std::vector<RequestOption>& opts) {
  if (!captured.ok()) return captured.status();
  Request r;
  r.data = std::move(*captured);
  // Options run before the lock is taken, so they may be slow or call back into the service, and a
  // failing one returns before anything is queued.
  for (const RequestOption& opt : opts) VESK_RETURN_IF_ERROR(opt(r));
  std::lock_guard<std::mutex> lock(mu_);
  r.status = 0;
  requests_.push_back(std::move(r));
  return Status::OK();
}

// Takes the outcome of a call that went through the normal client: OK there means the request
// really was sent, which is an error for a caller who meant to batch it.
Status Service::AddRequest(const Status& made) {
  if (made.ok()) {
    return Failure(
        "BatchApi: Request was Called not Batched.  Service transport was not set to "
        "batch.Client()");
  }
  return made;
}

size_t Service::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

std::vector<Request> Service::RequestList() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

Result<std::vector<Response>> Service::Do() {
  Context never;
  return DoCtx(never);
}

Result<std::vector<Response>> Service::DoCtx(const Context& ctx) {
  std::vector<Request> taken;
  {
    // The calls are moved out under the lock and the lock is dropped before any network work, so
    // other threads can queue more during a send. With 250 calls queued and MaxRequests 0, three
    // sends take 100, 100 and 50.
    std::lock_guard<std::mutex> lock(mu_);
    if (requests_.empty()) return Failure("BatchApi: No requests queued");
    const size_t limit = static_cast<size_t>(
        MaxRequests >= 1 && MaxRequests <= kMaxBatchCalls ? MaxRequests : kMaxBatchCalls);
    const size_t n = std::min(limit, requests_.size());
    taken.assign(std::make_move_iterator(requests_.begin()),
                 std::make_move_iterator(requests_.begin() + static_cast<ptrdiff_t>(n)));
    requests_.erase(requests_.begin(), requests_.begin() + static_cast<ptrdiff_t>(n));
  }

  // The boundary must not occur inside any sub-request; random bytes make that practically
  // impossible without searching the bodies.
  const std::optional<std::string> random = auth::SecureRandomBytes(30);
  if (!random) return Failure("BatchApi: no random boundary: the random source failed");
  const std::string boundary = auth::Hex(*random);
  std::string body;
  body.reserve(initBuffSize);
  for (size_t i = 0; i < taken.size(); ++i) {
    Request& r = taken[i];
    // In multipart syntax the line break before a delimiter belongs to the delimiter, not to the
    // part before it. So sub-request bodies are not lengthened by it, and the first delimiter
    // needs none.
    body += i == 0 ? "--" : "\r\n--";
    body += boundary + "\r\n";
    // The id is the position, such as batch0000 for the first call. It is not read back, since
    // ProcessBody pairs answers by order.
    body += fmt::format("Content-Id: batch{:04}\r\nContent-Type: application/http\r\n\r\n", i);
    body += r.data.method + " " + r.data.uri + " HTTP/1.1\r\n";
    // A copy, so that the Content-Length and Authorization added for sending stay out of the
    // captured call.
    std::map<std::string, std::vector<std::string>> header = r.data.header;
    if (!r.data.body.empty()) header["Content-Length"] = {std::to_string(r.data.body.size())};
    if (r.credentialer) {
      Result<std::string> auth = r.credentialer->Authorization();
      if (!auth.ok()) return batchError(r, auth.status());
      header["Authorization"] = {*auth};
    }
    for (const auto& [name, values] : header) {
      if (skipHeaders().contains(name)) continue;
      for (const std::string& v : values) {
        // A line break would end the header line early and turn the rest into further headers or
        // body, and a colon would split the name. The check comes after Authorization is added, so
        // that value is covered too. One bad header gives up the whole batch.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            v.find_first_of("\r\n") != std::string::npos) {
          return batchError(r, InvalidArgument("a header holds a line break"));
        }
        body += name + ": " + v + "\r\n";
      }
    }
    body += "\r\n";
    body += r.data.body;
  }
  body += "\r\n--" + boundary + "--\r\n";
  // Has to run before the body is moved into the request below.
  if (DebugFunc) DebugFunc("Request", body);

  http::Request req;
  req.method = "POST";
  req.scheme = endpoint_.scheme;
  req.host = endpoint_.host;
  req.path = endpoint_.path;
  req.headers.Add("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
  req.headers.Add("User-Agent", kUserAgent);
  req.body = std::move(body);
  VESK_ASSIGN_OR_RETURN(http::Response resp, Client(req));
  VESK_ASSIGN_OR_RETURN(std::string answer, http::ReadBody(resp, kMaxAnswer));

  VESK_ASSIGN_OR_RETURN(http::MediaType mt,
                        http::ParseMediaType(resp.headers.Get("Content-Type").value_or("")));
  // Media types are case-insensitive, hence the comparison in lower case.
  if (Lower(mt.type).rfind("multipart/", 0) != 0) {
    return Failure(fmt::format("BatchApi: Invalid Content Type returned {}", mt.type));
  }
  if (DebugFunc) DebugFunc("Response", answer);
  const auto b = mt.params.find("boundary");
  return ProcessBody(ctx, answer, b == mt.params.end() ? "" : b->second, taken);
}

Result<std::vector<Response>> ProcessBody(const Context& ctx, std::string_view body,
                                          const std::string& boundary,
                                          const std::vector<Request>& requests) {
  http::MultipartReader reader(body, boundary);
  std::vector<Response> out;
  out.reserve(requests.size());
  // Reads as many parts as there were requests: too few fail the whole answer, and parts beyond
  // that number are not read. The context is consulted here, before each part, and not while the
  // request is being sent.
  for (size_t i = 0; i < requests.size(); ++i) {
    VESK_RETURN_IF_ERROR(ctx.Err());
    Result<std::optional<http::BodyPart>> part = reader.Next();
    Status failure = part.status();
    if (part.ok() && !part->has_value()) failure = IOError("EOF");
    if (!failure.ok()) {
      return Failure(
          fmt::format("Unable to parse multipart response({}): {}", i, failure.message()));
    }
    out.push_back(parseMimePart(**part, requests[i]));
  }
  return out;
}

}  // namespace vesk::gcs::batch
