#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_transport.h"
#include "vesk/http/transport.h"

namespace vesk::testing {

// What a FaultTransport saw of one request.
struct SentRequest {
  std::string method;
  std::string path;
  std::string query;  // as sent
  int64_t body_length = 0;
  std::string body;  // in-memory bodies only
  bool faulted = false;
};

// Passes requests on to another transport, records them, and answers some
// itself: `fault` is asked first and, when it returns a reply, that reply
// (or its failure) is the answer and the inner transport is not called.
// Safe for concurrent use.
class FaultTransport final : public http::Transport {
 public:
  using Fault = std::function<std::optional<FakeReply>(const http::Request&)>;
  FaultTransport(std::shared_ptr<http::Transport> inner, Fault fault = nullptr)
      : inner_(std::move(inner)), fault_(std::move(fault)) {}

  Result<http::Response> Send(const http::Request& req) override;

  void set_fault(Fault fault);
  std::vector<SentRequest> sent() const;
  void clear();

 private:
  std::shared_ptr<http::Transport> inner_;
  mutable std::mutex mu_;
  Fault fault_;
  std::vector<SentRequest> sent_;
};

}  // namespace vesk::testing
