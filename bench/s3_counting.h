#pragma once

// A transport that counts what passes through another one: requests by
// kind, request body bytes sent, answer body bytes read. For the S3
// benchmarks. With BENCH_TRACE set in the environment, every request also
// goes to standard error with its start (seconds since the transport was
// made), the time to its answer's head and its status: where a run's time
// goes, which requests overlap.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vesk/http/transport.h"

namespace vesk::bench {

class CountingTransport final : public http::Transport {
 public:
  explicit CountingTransport(std::shared_ptr<http::Transport> inner) : inner_(std::move(inner)) {}

  Result<http::Response> Send(const http::Request& req) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_[Kind(req)];
    }
    if (req.BodyLength() > 0) sent_ += req.BodyLength();
    const auto start = std::chrono::steady_clock::now();
    VESK_ASSIGN_OR_RETURN(http::Response resp, inner_->Send(req));
    if (trace_) {
      const auto since = [](auto t0, auto t1) {
        return std::chrono::duration<double>(t1 - t0).count();
      };
      const auto end = std::chrono::steady_clock::now();
      std::fprintf(stderr, "trace: %8.3fs %7.3fs %d %s %s\n", since(made_, start),
                   since(start, end), resp.status, req.method.c_str(), req.path.c_str());
    }
    resp.body = std::make_unique<Counted>(std::move(resp.body), &received_);
    return resp;
  }

  // "GET ?prefix", "PUT ?partNumber", "GET /key", ...
  std::map<std::string, int> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int64_t sent() const { return sent_; }
  int64_t received() const { return received_; }

 private:
  static std::string Kind(const http::Request& req) {
    if (req.query.empty()) return req.method + " object";
    std::string names;
    for (const auto& q : req.query) names += (names.empty() ? "?" : "&") + q.name;
    return req.method + " " + names;
  }

  class Counted final : public ReadStream {
   public:
    Counted(std::unique_ptr<ReadStream> inner, std::atomic<int64_t>* n)
        : inner_(std::move(inner)), n_(n) {}
    Result<size_t> Read(char* buf, size_t n) override {
      Result<size_t> r = inner_->Read(buf, n);
      if (r.ok()) *n_ += static_cast<int64_t>(*r);
      return r;
    }
    Status Close() override { return inner_->Close(); }
    std::optional<int64_t> Length() const override { return inner_->Length(); }

   private:
    std::unique_ptr<ReadStream> inner_;
    std::atomic<int64_t>* n_;
  };

  std::shared_ptr<http::Transport> inner_;
  const bool trace_ = std::getenv("BENCH_TRACE") != nullptr;
  const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::map<std::string, int> requests_;
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> received_{0};
};

}  // namespace vesk::bench
