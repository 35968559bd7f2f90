#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/status.h"
#include "vesk/http/message.h"

namespace vesk::http {

// How a store client retries, in the manner of the official SDKs: a few
// attempts with jittered exponential backoff, only for failures that may go
// away (no answer at all, 5xx but 501, 429, and the store's own throttling
// or transient error codes), and only when the request can be sent again.
struct RetryPolicy {
  int max_attempts = 3;
  // Full jitter: the wait before retry k (k = 1, 2, ...) is uniform in
  // [0, min(max_delay, base_delay * 2^(k-1))).
  std::chrono::milliseconds base_delay{500};
  std::chrono::milliseconds max_delay{20000};
  // Error codes of the store that mean "slow down" or "try again".
  std::vector<std::string> retryable_codes;
  // Seams for tests; defaults sleep the thread and draw from the process's
  // generator.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> jitter;  // in [0, 1)
};

// True when s is a failure that the policy retries.
bool IsRetryable(const Status& s, const RetryPolicy& policy);

// The wait before retry `retry` (1-based).
std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry);

// Runs attempt() until it succeeds, fails with a failure that is not
// retryable, or the attempts are used up; returns the last outcome. Before
// every attempt but the first, rewind() (when given) prepares the request
// body again; when it fails the last failure is returned unretried.
template <typename T>
Result<T> WithRetries(const RetryPolicy& policy, const std::function<Result<T>()>& attempt,
                      const std::function<Status()>& rewind = nullptr);

// WithRetries for one request: attempts are repeated only when sending the
// request twice is safe (Request::SafeToRepeat), and a streamed body is
// rewound before each repeat (a body that cannot rewind is not repeated).
// A request that is not safe to repeat is sent once, whatever the failure.
template <typename T>
Result<T> RetryRequest(const RetryPolicy& policy, Request& req,
                       const std::function<Result<T>()>& attempt);

namespace internal {
void Wait(const RetryPolicy& policy, int retry);
}  // namespace internal

template <typename T>
Result<T> WithRetries(const RetryPolicy& policy, const std::function<Result<T>()>& attempt,
                      const std::function<Status()>& rewind) {
  const int attempts = policy.max_attempts < 1 ? 1 : policy.max_attempts;
  for (int i = 1;; ++i) {
    Result<T> r = attempt();
    if (r.ok() || i >= attempts || !IsRetryable(r.status(), policy)) return r;
    if (rewind && !rewind().ok()) return r;
    internal::Wait(policy, i);
  }
}

template <typename T>
Result<T> RetryRequest(const RetryPolicy& policy, Request& req,
                       const std::function<Result<T>()>& attempt) {
  if (!req.SafeToRepeat()) return attempt();
  std::function<Status()> rewind;
  if (req.body_stream != nullptr) rewind = [&req] { return req.body_stream->Rewind(); };
  return WithRetries<T>(policy, attempt, rewind);
}

}  // namespace vesk::http
