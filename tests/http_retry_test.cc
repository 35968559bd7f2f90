/*
 * Checks retrying in three layers: which Status values count as transient, how long the wait
 * before another attempt is, and how the retry loops react to scripted outcomes. The loop tests
 * replace the policy's sleep with a lambda, so no test really waits, and a fixed jitter makes the
 * delays exact. WithRetries is driven directly with canned results, while RetryRequest also weighs
 * the request's method, its repeatable flag and whether its body can be rewound.
 */
#include <gtest/gtest.h>

#include "vesk/http/retry.h"
#include "vesk/io/stream.h"

namespace vesk::http {
namespace {

using std::chrono::milliseconds;

TEST(Retry, RetriesOnlyTransientFailures) {
  RetryPolicy p;
  // These codes decide where the HTTP status alone would not: 400 with RequestTimeout is retried.
  // The whole code must match, so 400 with SlowDownPlease is not.
  p.retryable_codes = {"SlowDown", "RequestTimeout"};
  struct Case {
    Status s;
    bool retry;
  } cases[] = {
      {Status(StatusCode::kUnavailable, "connection refused"), true},
      {Status::Remote(500, "InternalError", "x"), true},
      {Status::Remote(503, "", "x"), true},
      {Status::Remote(429, "", "x"), true},
      {Status::Remote(400, "RequestTimeout", "x"), true},
      {Status::Remote(501, "NotImplemented", "x"), false},
      {Status::Remote(403, "AccessDenied", "x"), false},
      {Status::Remote(404, "NoSuchKey", "x"), false},
      {Status::Remote(400, "SlowDownPlease", "x"), false},
      {IOError("reading the request body: disk"), false},
      {Status::OK(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryable(c.s, p), c.retry) << c.s.message();
}

TEST(Retry, BackoffIsJitteredExponentialAndCapped) {
  RetryPolicy p;
  p.base_delay = milliseconds(100);
  p.max_delay = milliseconds(350);
  // The delay is the capped, doubled base times the jitter, cut to whole milliseconds: 100 gives
  // 99, 200 gives 199, and 400 is capped to 350 and gives 349. Attempt 40 checks that the doubling
  // does not overflow past the cap.
  p.jitter = [] { return 0.999; };
  EXPECT_EQ(BackoffDelay(p, 1), milliseconds(99));
  EXPECT_EQ(BackoffDelay(p, 2), milliseconds(199));
  EXPECT_EQ(BackoffDelay(p, 3), milliseconds(349));
  EXPECT_EQ(BackoffDelay(p, 40), milliseconds(349));
  p.jitter = [] { return 0.0; };
  EXPECT_EQ(BackoffDelay(p, 2), milliseconds(0));
  p.jitter = nullptr;  // the real generator stays inside the bounds
  for (int i = 0; i < 100; ++i) EXPECT_LT(BackoffDelay(p, 2), milliseconds(200));
}

struct Script {
  std::vector<Status> outcomes;  // OK means success
  int calls = 0;
  Result<int> Next() {
    // The index is taken before the increment, so a success returns the number of the call,
    // counted from 1. The script must hold an outcome for each call the loop makes.
    Status s = outcomes[static_cast<size_t>(calls++)];
    if (s.ok()) return calls;
    return s;
  }
};

TEST(Retry, WithRetriesStopsAtSuccessPermanentFailureOrLimit) {
  std::vector<milliseconds> waits;
  RetryPolicy p;
  p.sleep = [&](milliseconds d) { waits.push_back(d); };
  p.jitter = [] { return 0.5; };
  p.base_delay = milliseconds(100);

  Script ok_after_500{{Status::Remote(500, "InternalError", "e"), Status::OK()}};
  auto r = WithRetries<int>(p, [&] { return ok_after_500.Next(); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  // One failure means one wait, 100 ms times 0.5.
  EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(50)});

  Script denied{{Status::Remote(403, "AccessDenied", "no"), Status::OK()}};
  r = WithRetries<int>(p, [&] { return denied.Next(); });
  EXPECT_EQ(r.status().store_code(), "AccessDenied");
  EXPECT_EQ(denied.calls, 1);

  // Five outcomes against a limit of three, so a loop that ran on would show up in the count. The
  // last error is what the caller gets.
  Script burst{std::vector<Status>(5, Status::Remote(503, "SlowDown", "busy"))};
  r = WithRetries<int>(p, [&] { return burst.Next(); });
  EXPECT_EQ(r.status().http_status(), 503);
  EXPECT_EQ(burst.calls, 3);

  Script once{{Status(StatusCode::kUnavailable, "reset"), Status::OK()}};
  int rewinds = 0;
  // The third argument runs before a repeat. When it fails, the loop ends and returns the error of
  // the attempt, not that of the rewind.
  r = WithRetries<int>(
      p, [&] { return once.Next(); },
      [&] {
        ++rewinds;
        return Status(StatusCode::kNotImplemented, "stream cannot be rewound");
      });
  EXPECT_EQ(r.status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(once.calls, 1);
  EXPECT_EQ(rewinds, 1);
}

}  // namespace
TEST(Retry, OnlyRequestsSafeToRepeatAreSentAgain) {
  RetryPolicy p;
  p.sleep = [](milliseconds) {};
  struct Case {
    const char* method;
    // Without a value the method decides; a value overrides it both ways, as the last two rows
    // show.
    std::optional<bool> repeatable;
    int attempts;
  } cases[] = {
      {"GET", std::nullopt, 3},    {"HEAD", std::nullopt, 3}, {"PUT", std::nullopt, 3},
      {"DELETE", std::nullopt, 3}, {"POST", std::nullopt, 1}, {"PATCH", std::nullopt, 1},
      {"POST", true, 3},           {"PUT", false, 1},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.repeatable = c.repeatable;
    int calls = 0;
    Result<int> r = RetryRequest<int>(p, req, [&]() -> Result<int> {
      ++calls;
      return Status::Remote(503, "", "busy");
    });
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(calls, c.attempts) << c.method;
  }

  // A streamed body is rewound before it is sent again; one that cannot
  // rewind is sent once.
  StringReadStream file("body");
  Request put;
  put.method = "PUT";
  put.body_stream = &file;
  int calls = 0;
  // The first attempt drains the stream before it fails, so the second reads "body" only if the
  // stream was rewound in between.
  Result<std::string> sent = RetryRequest<std::string>(p, put, [&]() -> Result<std::string> {
    Result<std::string> all = ReadAll(*put.body_stream);
    if (++calls < 2) return Status(StatusCode::kUnavailable, "reset");
    return all;
  });
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, "body");

  // Only Read is overridden, so rewinding is left to the base class.
  class OneShot final : public ReadStream {
   public:
    Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  } pipe;
  put.body_stream = &pipe;
  calls = 0;
  EXPECT_FALSE(RetryRequest<int>(p, put, [&]() -> Result<int> {
                 ++calls;
                 return Status(StatusCode::kUnavailable, "reset");
               }).ok());
  EXPECT_EQ(calls, 1);
}

}  // namespace vesk::http
