// What the worker threads time on the store's clock, shown with a manual
// clock that the tests move: the life of a thread's bucket list and of a
// purge lock. The pauses between attempts to release a lock are noted
// through the store's sleep seam instead of being slept.
#include <filesystem>

#include <fmt/format.h>

#include "testing/manual_clock.h"
#include "worker/store/vesk/utils.h"
#include "worker_fixture.h"

namespace vesk::worker::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT0 = 1705312800;  // 2024-01-15T10:00:00Z

class ClockTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    tune_ = [this](Service::Options& o) {
      o.store.clock = &manual_;
      o.store.sleep = [this](std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(mu_);
        pauses_.push_back(d);
      };
      o.database.redis_lose_answer = [this](const std::vector<std::string>& argv) {
        // The release script is the one that deletes the field.
        if (argv.size() > 1 && argv[0] == "EVAL" && argv[1].find("HDEL") != std::string::npos &&
            lose_releases_ > 0) {
          --lose_releases_;
          return Status(StatusCode::kUnavailable, "read tcp: i/o timeout");
        }
        return Status::OK();
      };
    };
  }

  void Purge() {
    Answer a = Post(
        "/purge",
        fmt::format(R"({{"objid":"cam1","bucket":"proj-oska-1","utc_from":{},"utc_to":{}}})", kT0,
                    kT0 + 3600));
    ASSERT_EQ(a.status, 200) << a.text;
  }

  // Waits for one more pass of the worker thread than those logged so far,
  // so that the clock as last moved is the one its next pass reads.
  void NextPass() {
    const int seen = log_.Count("unknown task type");
    ASSERT_TRUE(redis().RPush("VESK_WORKER_QUEUE", "{}").ok());
    ASSERT_TRUE(log_.WaitForCount("unknown task type", seen + 1));
  }

  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }

  vesk::testing::ManualClock manual_{kT0};
  std::atomic<int> lose_releases_{0};
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

constexpr char kSkipped[] = "bucket belongs to another project, skipping";
constexpr char kPurged[] = "for stream 10 finished successfully";

// A bucket made after a thread's listing is unknown to it for 30 minutes of
// the clock, and known from the next second on.
TEST_F(ClockTest, ABucketListLivesThirtyMinutes) {
  Start({1, false});
  NextPass();  // the first pass has listed no bucket
  fs::create_directories(store_dir_.Sub("proj-oska-1"));
  const struct {
    int64_t advance;
    const char* log;
  } steps[] = {{0, kSkipped}, {30 * 60, kSkipped}, {1, kPurged}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.advance);
    manual_.now += step.advance;
    NextPass();
    const int before = log_.Count(step.log);
    Purge();
    ASSERT_TRUE(log_.WaitForCount(step.log, before + 1));
  }
  EXPECT_EQ(log_.Count(kPurged), 1);
}

// A purge lock keeps other purges of its object and bucket away for 12
// hours after it was taken, and is taken over at that second.
TEST_F(ClockTest, APurgeLockLapsesAfterTwelveHours) {
  fs::create_directories(store_dir_.Sub("proj-oska-1"));
  const int64_t taken = kT0 - 12 * 3600 + 1;
  const std::string held = fmt::format(
      R"({{"cmd":"purge","objid":"cam1","params":{{"bucket":"proj-oska-1","utc_from":0,"utc_to":1}},"started":{}}})",
      taken);
  ASSERT_TRUE(redis().HSet("VESK_WORKER_JOBS", {{"cam1-proj-oska-1", held}}).ok());
  Start({1, false});
  Purge();
  ASSERT_TRUE(log_.WaitFor("purge task is already in progress, will skip this one"));
  EXPECT_EQ(redis().HGet("VESK_WORKER_JOBS", "cam1-proj-oska-1").value(), held);

  manual_.now += 1;
  Purge();
  ASSERT_TRUE(log_.WaitFor(kPurged));
  auto taken_over = log_.WaitFor("found outdated blocking task, started at");
  ASSERT_TRUE(taken_over);
  EXPECT_NE(taken_over->find(strTimeUnix(taken)), std::string::npos) << *taken_over;
}

// A release whose answer is lost is tried twice more, 200 ms and then
// 400 ms later; when all three are lost the thread says so.
TEST_F(ClockTest, ALockReleaseIsTriedThreeTimes) {
  fs::create_directories(store_dir_.Sub("proj-oska-1"));
  Start({1, false});
  const struct {
    int lost;
    int warnings;
  } cases[] = {{2, 0}, {3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lost);
    {
      std::lock_guard<std::mutex> lock(mu_);
      pauses_.clear();
    }
    lose_releases_ = c.lost;
    const int purged = log_.Count(kPurged);
    const int warned = log_.Count("could not delete worker task");
    Purge();
    ASSERT_TRUE(log_.WaitForCount(kPurged, purged + 1));
    NextPass();  // the release comes after the last stream's line
    using std::chrono::milliseconds;
    EXPECT_EQ(Pauses(), (std::vector<milliseconds>{milliseconds(200), milliseconds(400)}));
    EXPECT_EQ(log_.Count("could not delete worker task"), warned + c.warnings);
    // The first attempt was applied; only its answer was lost.
    EXPECT_FALSE(redis().HGet("VESK_WORKER_JOBS", "cam1-proj-oska-1").value().has_value());
  }
}

}  // namespace
}  // namespace vesk::worker::testing
