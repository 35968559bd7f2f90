#include "vesk/storage/each_stream.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk {
namespace {

using ::testing::ElementsAre;

// What one stream's call does: its names or its failure, and the lines it
// reports through the store's sink before it returns.
struct Script {
  Names names;
  std::vector<std::string> lines;
  bool fails = false;
};

struct Outcome {
  Status status;
  Names names;
  std::vector<std::string> printed;
};

// Runs the streams 0..n-1 of `scripts` through EachStream at `width`. With
// `reverse`, each stream's call waits until every later stream's call has
// returned, so the calls end in the reverse of stream order (only possible
// when all run at once).
Outcome RunScripts(const std::vector<Script>& scripts, int width, bool reverse) {
  Outcome out;
  EachStream each([&](std::string_view line) { out.printed.emplace_back(line); });
  const Diagnostics sink = each.sink();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> returned(scripts.size(), false);
  std::vector<int64_t> streams;
  for (size_t i = 0; i < scripts.size(); ++i) streams.push_back(static_cast<int64_t>(i));
  out.status = each.Run(
      streams, width,
      [&](int64_t stream) -> Result<Names> {
        const size_t i = static_cast<size_t>(stream);
        if (reverse) {
          std::unique_lock<std::mutex> lock(mu);
          // Bounded, so that a run one after another fails instead of hanging.
          cv.wait_for(lock, std::chrono::seconds(20), [&] {
            for (size_t j = i + 1; j < returned.size(); ++j) {
              if (!returned[j]) return false;
            }
            return true;
          });
        }
        for (const auto& line : scripts[i].lines) Report(sink, line);
        Result<Names> r =
            scripts[i].fails
                ? Result<Names>(Status(StatusCode::kRemote, "stream " + std::to_string(i)))
                : Result<Names>(scripts[i].names);
        std::lock_guard<std::mutex> lock(mu);
        returned[i] = true;
        cv.notify_all();
        return r;
      },
      &out.names);
  return out;
}

TEST(EachStream, AtOnceGivesWhatOneAfterAnotherGives) {
  struct Case {
    const char* what;
    std::vector<Script> scripts;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"all succeed",
       {{{"a0", "a1"}, {"l0"}}, {{}, {"l1a", "l1b"}}, {{"c0"}, {}}},
       {Status::OK(), {"a0", "a1", "c0"}, {"l0", "l1a", "l1b"}}},
      {"the middle one fails: nothing of the last",
       {{{"a0"}, {"l0"}}, {{"b0"}, {"l1"}, true}, {{"c0"}, {"l2"}}},
       {Status(StatusCode::kRemote, "stream 1"), {"a0"}, {"l0", "l1"}}},
      {"two fail: the first in order counts",
       {{{"a0"}, {}}, {{}, {"l1"}, true}, {{}, {"l2"}, true}},
       {Status(StatusCode::kRemote, "stream 1"), {"a0"}, {"l1"}}},
      {"the first fails",
       {{{}, {"l0"}, true}, {{"b0"}, {"l1"}}},
       {Status(StatusCode::kRemote, "stream 0"), {}, {"l0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const int width : {1, 2, EachStream::kMaxAtOnce}) {
      SCOPED_TRACE(width);
      // One after another the calls end in order; at once, the later
      // streams end first.
      const bool reverse = width >= static_cast<int>(c.scripts.size());
      const Outcome got = RunScripts(c.scripts, width, reverse);
      EXPECT_EQ(got.status, c.want.status);
      EXPECT_EQ(got.names, c.want.names);
      EXPECT_EQ(got.printed, c.want.printed);
    }
  }
}

TEST(EachStream, ListsAtMostTheWidthAtOnceAndLinesOfOtherThreadsPassAtOnce) {
  EachStream each(nullptr);
  std::mutex mu;
  int running = 0, most = 0;
  std::vector<int64_t> streams(10);
  for (int i = 0; i < 10; ++i) streams[i] = i;
  Names names;
  ASSERT_TRUE(each.Run(
                      streams, 3,
                      [&](int64_t stream) -> Result<Names> {
                        {
                          std::lock_guard<std::mutex> lock(mu);
                          most = std::max(most, ++running);
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        std::lock_guard<std::mutex> lock(mu);
                        --running;
                        return Names{std::to_string(stream)};
                      },
                      &names)
                  .ok());
  EXPECT_THAT(names, ElementsAre("0", "1", "2", "3", "4", "5", "6", "7", "8", "9"));
  EXPECT_LE(most, 3);

  // A line reported outside a stream's call is not held back.
  std::vector<std::string> printed;
  EachStream other([&](std::string_view line) { printed.emplace_back(line); });
  Report(other.sink(), "now");
  EXPECT_THAT(printed, ElementsAre("now"));
}

}  // namespace
}  // namespace vesk
