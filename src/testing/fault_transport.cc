/*
 * Asks the fault hook about each request, records the request with the outcome, and then either
 * answers from the hook's reply or forwards to the inner transport, with no lock held during
 * either call.
 */
#include "testing/fault_transport.h"

namespace vesk::testing {

Result<http::Response> FaultTransport::Send(const http::Request& req) {
  Fault fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault = fault_;
  }
  std::optional<FakeReply> reply = fault ? fault(req) : std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A streamed body is recorded as "" with its length only, since reading it here would use it
    // up before the inner transport sends it.
    sent_.push_back({req.method, req.path, req.QueryString(), req.BodyLength(),
                     req.body_stream == nullptr ? req.body : "", reply.has_value()});
  }
  if (!reply) return inner_->Send(req);
  if (!reply->failure.ok()) return reply->failure;
  http::Response resp;
  resp.status = reply->status;
  resp.headers = std::move(reply->headers);
  resp.body = std::make_unique<StringReadStream>(std::move(reply->body));
  return resp;
}

void FaultTransport::set_fault(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = std::move(fault);
}

std::vector<SentRequest> FaultTransport::sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

void FaultTransport::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  sent_.clear();
}

}  // namespace vesk::testing
