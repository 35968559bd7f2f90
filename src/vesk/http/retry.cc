/*
 * Decides whether a failure merits another attempt and how long to pause before it. WithRetries
 * asks IsRetryable first, then calls internal::Wait, which sleeps for the time BackoffDelay draws.
 */
#include "vesk/http/retry.h"

#include <algorithm>
#include <thread>

#include "vesk/base/random.h"

namespace vesk::http {

bool IsRetryable(const Status& s, const RetryPolicy& policy) {
  if (s.ok()) return false;
  if (s.code() == StatusCode::kUnavailable) return true;
  // A store's answer, whatever kind its error mapping gave it, is judged by
  // its HTTP status and the store's own code.
  const int http = s.http_status();
  // With no HTTP status, only a kRemote failure goes on, to be judged by its store code alone.
  if (s.code() != StatusCode::kRemote && http == 0) return false;
  if (http == 429 || (http >= 500 && http != 501 && http < 600)) return true;
  // A 501 or 4xx answer is still retried when the policy lists its code.
  const std::string& code = s.store_code();
  return !code.empty() && std::find(policy.retryable_codes.begin(), policy.retryable_codes.end(),
                                    code) != policy.retryable_codes.end();
}

std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry) {
  // With the default delays, retry 3 has a ceiling of 500 << 2 = 2000 ms; from retry 7 (32000)
  // max_delay caps it at 20000.
  const int shift = std::clamp(retry - 1, 0, 30);
  const int64_t ceiling =
      std::min<int64_t>(policy.max_delay.count(), policy.base_delay.count() << shift);
  const double j =
      policy.jitter ? policy.jitter() : static_cast<double>(RandomInt63() % 1000000) / 1e6;
  return std::chrono::milliseconds(static_cast<int64_t>(j * static_cast<double>(ceiling)));
}

namespace internal {

void Wait(const RetryPolicy& policy, int retry) {
  const auto d = BackoffDelay(policy, retry);
  if (policy.sleep) {
    policy.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace internal
}  // namespace vesk::http
