#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vesk/http/transport.h"

namespace vesk::testing {

// A request as the fake transport saw it, body read out.
struct RecordedRequest {
  http::Request request;  // body_stream cleared
  std::string body;
  std::string url;
};

// The answer a test scripts for one request; `failure` set means no answer
// at all (the transport fails with it).
struct FakeReply {
  int status = 200;
  http::Headers headers;
  std::string body;
  Status failure;
};

// A Transport that records every request and answers with a handler.
// Safe for concurrent use (the handler is called under no lock).
class FakeTransport final : public http::Transport {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;
  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  Result<http::Response> Send(const http::Request& req) override;

  std::vector<RecordedRequest> requests() const;
  size_t count() const;
  void clear();

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace vesk::testing
