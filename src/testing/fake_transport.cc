/*
 * Turns each request into a record with its body read out, stores that under the lock, and builds
 * the response from what the handler returns.
 */
#include "testing/fake_transport.h"

namespace vesk::testing {

Result<http::Response> FakeTransport::Send(const http::Request& req) {
  RecordedRequest rec;
  rec.request = req;
  // The record outlives the call, so it keeps the bytes in rec.body and not the stream.
  rec.request.body_stream = nullptr;
  rec.url = req.Url();
  if (req.body_stream != nullptr) {
    VESK_ASSIGN_OR_RETURN(rec.body, ReadAll(*req.body_stream));
  } else {
    rec.body = req.body;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(rec);
  }
  // The request is already recorded here, so a handler that calls count() sees its own request
  // included.
  FakeReply reply = handler_(rec);
  if (!reply.failure.ok()) return reply.failure;
  http::Response resp;
  resp.status = reply.status;
  resp.headers = std::move(reply.headers);
  resp.body = std::make_unique<StringReadStream>(std::move(reply.body));
  return resp;
}

std::vector<RecordedRequest> FakeTransport::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeTransport::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void FakeTransport::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

}  // namespace vesk::testing
