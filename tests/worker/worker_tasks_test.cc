// The background tasks end to end: purge, delete-jobs, space statistics and
// what the worker threads do with queue elements that are not tasks.
#include <condition_variable>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "vesk/chunk/keys.h"
#include "vesk/new.h"
#include "worker/store/vesk/utils.h"
#include "worker_fixture.h"

namespace vesk::worker::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT0 = 1705312800;  // 2024-01-15T10:00:00Z

// Helpers for tests that prepare chunk files, InfluxDB points and Redis locks, start the service,
// post a request and wait for a line of the log. Where a test changes the service's options
// through tune_, it does so before Start.
class TasksTest : public WorkerTest {
 protected:
  // In the local store a bucket is a directory, so the tests can check chunks as plain files.
  std::string Bucket(const std::string& name) { return store_dir_.Sub(name); }

  // Stores a chunk of `objid`/`stream` at kT0 + offset seconds; returns its path.
  std::string PutChunk(const std::string& bucket, const std::string& objid, int64_t stream,
                       int64_t offset) {
    // The file is written directly rather than uploaded, with its name from CreateChunkPath so
    // that the store's listing can read it as a chunk.
    ChunkId id;
    id.Objid = objid;
    id.StreamNum = stream;
    id.Time = Time::FromUnix(kT0 + offset);
    id.Codec = "mp4";
    const std::string path = Bucket(bucket) + "/" + CreateChunkPath(id);
    vesk::testing::WriteFile(path, "chunk");
    return path;
  }

  // Returns once the request is accepted; the purge itself runs later on a worker thread, so
  // callers wait for the log before they look at files. A failed assertion here leaves this
  // helper, not the calling test.
  void Purge(const std::string& objid, const std::string& bucket, int64_t from, int64_t to) {
    Answer a =
        Post("/purge", fmt::format(R"({{"objid":"{}","bucket":"{}","utc_from":{},"utc_to":{}}})",
                                   objid, bucket, from, to));
    ASSERT_EQ(a.status, 200) << a.text;
  }

  // Locks are fields of one Redis hash, named by object id and bucket, as in "cam1-proj-oska-1".
  // An empty result means no lock; a failed read looks the same to the caller but is recorded as a
  // test failure.
  std::optional<std::string> LockField(const std::string& field) {
    auto v = redis().HGet("VESK_WORKER_JOBS", field);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }

  void HoldLock(const std::string& field, const std::string& value) {
    ASSERT_TRUE(redis().HSet("VESK_WORKER_JOBS", {{field, value}}).ok());
  }

  // A lock holds the JSON of the task that took it, with its start time. The window here, 0 to 1,
  // differs from the ones the tests purge, so a purge blocked by this lock is blocked for its
  // object and bucket, not for its times.
  std::string LockValue(int64_t started) {
    return fmt::format(
        R"({{"cmd":"purge","objid":"cam1","params":{{"bucket":"proj-oska-1","utc_from":0,"utc_to":1}},"started":{}}})",
        started);
  }
};

TEST_F(TasksTest, PurgeDeletesChunksOfEveryStreamAndTheInventory) {
  // The bucket must exist before Start: the worker lists buckets on its first pass and keeps that
  // list for 30 minutes.
  fs::create_directories(Bucket("proj-oska-1"));
  std::vector<std::string> purged, kept;
  // These are the four streams a purge walks, in this order. Each gets two chunks inside the
  // window, at +60 and +600 s, and one at +4200 s, past its end at +3600.
  for (int64_t s : {0, 1, 2, 10}) {
    purged.push_back(PutChunk("proj-oska-1", "cam1", s, 60));
    purged.push_back(PutChunk("proj-oska-1", "cam1", s, 600));
    kept.push_back(PutChunk("proj-oska-1", "cam1", s, 3600 + 600));  // after the window
  }
  kept.push_back(PutChunk("proj-oska-1", "cam1", 3, 60));  // a stream a purge does not walk
  kept.push_back(PutChunk("proj-oska-1", "cam2", 1, 60));  // another object
  // Of cam1's points, those at +60 and +600 s are to go, whatever their location. The one at +3600
  // lies on the excluded end and the one at -60 before the start, so two remain. The cam2 point is
  // inside the window and must survive by its object id alone.
  InfluxWrite(
      fmt::format("jobs,objid=cam1,stream=1,location=local size=1i {0}\n"
                  "jobs,objid=cam1,stream=2,location=cloud size=1i {1}\n"
                  "jobs,objid=cam1,stream=1,location=cloud size=1i {2}\n"
                  "jobs,objid=cam1,stream=1,location=cloud size=1i {3}\n"
                  "jobs,objid=cam2,stream=1,location=cloud size=1i {1}\n",
                  kT0 + 60, kT0 + 600, kT0 + 3600, kT0 - 60));
  Start({1, false});
  Purge("cam1", "proj-oska-1", kT0, kT0 + 3600);

  // Stream 10 is walked last, so its line tells that the deletions of the other streams are over
  // as well.
  ASSERT_TRUE(log_.WaitFor("for stream 10 finished successfully"));
  for (const auto& p : purged) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  auto line = log_.WaitFor(
      "purging chunks from 2024-01-15T10:00:00Z to 2024-01-15T11:00:00Z for stream 1 finished "
      "successfully: 2 total; ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("bucket=proj-oska-1"), std::string::npos) << *line;
  EXPECT_NE(line->find("objid=cam1"), std::string::npos);
  EXPECT_NE(line->find(" num=1 "), std::string::npos);
  EXPECT_NE(line->find("workerid="), std::string::npos);

  // The end of the window is excluded, like the start of the one before.
  Json series = InfluxSeries("SELECT size FROM jobs GROUP BY objid");
  ASSERT_TRUE(series.is_array());
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0]["tags"]["objid"], "cam1");
  EXPECT_EQ(series[0]["values"].size(), 2u) << series;
  EXPECT_EQ(series[1]["tags"]["objid"], "cam2");
  EXPECT_FALSE(LockField("cam1-proj-oska-1").has_value());
}

// A start of 0 is taken literally as 1970-01-01, so a chunk 40 days older than kT0 is still inside
// the window.
TEST_F(TasksTest, PurgeWithoutStartDeletesFromTheEpoch) {
  fs::create_directories(Bucket("proj-oska-1"));
  const std::string old_chunk = PutChunk("proj-oska-1", "cam1", 0, -86400 * 40);
  InfluxWrite(fmt::format("jobs,objid=cam1,stream=0 size=1i {}\n", kT0 - 86400 * 40));
  Start({1, false});
  Purge("cam1", "proj-oska-1", 0, kT0);
  ASSERT_TRUE(log_.WaitFor(
      "start purging chunks from 1970-01-01T00:00:00Z to 2024-01-15T10:00:00Z for stream 0"));
  ASSERT_TRUE(log_.WaitFor("for stream 10 finished successfully"));
  EXPECT_FALSE(fs::exists(old_chunk));
  // A query that matches no points gives null here, not an empty array.
  EXPECT_TRUE(InfluxSeries("SELECT * FROM jobs").is_null());
}

// A lock one hour old blocks the purge, one of 13 hours is overridden, and one that cannot be read
// is overridden too. The age limit lies somewhere between the first two and is not pinned down
// here.
TEST_F(TasksTest, PurgeLocks) {
  fs::create_directories(Bucket("proj-oska-1"));
  const int64_t now = Time::Now().sec;
  struct Case {
    const char* name;
    std::optional<std::string> lock;
    const char* log;
    bool purges;
  };
  const std::vector<Case> cases = {
      {"fresh lock", LockValue(now - 3600), "purge task is already in progress, will skip this one",
       false},
      {"stale lock", LockValue(now - 13 * 3600), "found outdated blocking task, started at", true},
      {"lock that is not JSON", std::string("garbage"), "could not unmarshal blocking task", true},
  };
  // One service runs through all cases, so its log grows from case to case.
  Start({1, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chunk = PutChunk("proj-oska-1", "cam1", 1, 60);
    if (c.lock) HoldLock("cam1-proj-oska-1", *c.lock);
    // Counted before the request, since earlier cases have left the same lines in the log.
    const int purges_before = log_.Count("for stream 10 finished successfully");
    const int started_before = log_.Count("msg=\"start purging chunks");
    Purge("cam1", "proj-oska-1", kT0, kT0 + 3600);
    ASSERT_TRUE(log_.WaitFor(c.log));
    if (c.purges) {
      ASSERT_TRUE(log_.WaitForCount("for stream 10 finished successfully", purges_before + 1));
      std::this_thread::sleep_for(50ms);  // the lock is released after the last stream
      EXPECT_FALSE(fs::exists(chunk));
      EXPECT_FALSE(LockField("cam1-proj-oska-1").has_value());
    } else {
      // A skipped purge writes no closing line to wait for, so the test allows it some time and
      // then checks that nothing has changed.
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(fs::exists(chunk));
      // The lock must keep its exact value: it belongs to another task, and a skipped purge may
      // neither release nor rewrite it.
      EXPECT_EQ(LockField("cam1-proj-oska-1"), c.lock);
      EXPECT_EQ(log_.Count("msg=\"start purging chunks"), started_before);
    }
    // Clears the lock that the first case leaves behind; after the other two there is none left to
    // delete.
    ASSERT_TRUE(redis().HDel("VESK_WORKER_JOBS", "cam1-proj-oska-1").ok());
  }
  const auto stale = log_.WaitFor("found outdated blocking task");
  ASSERT_TRUE(stale);
  // The warning gives the start time taken from the lock, not the time at which it was found.
  EXPECT_NE(stale->find(strTimeUnix(now - 13 * 3600)), std::string::npos) << *stale;
}

// The local store with a hook that runs before each DeleteChunks (and may
// throw or hold the call up).
class HookedStore : public Iface {
 public:
  // Takes ownership of the wrapped store. The hook must be callable, because DeleteChunks calls it
  // without a check.
  HookedStore(std::unique_ptr<Iface> in, std::function<void(const Filter&)> before_delete)
      : in_(std::move(in)), before_delete_(std::move(before_delete)) {}
  Status CreateBucket(const std::string& b, const std::string& p, int64_t ttl) override {
    return in_->CreateBucket(b, p, ttl);
  }
  Result<Names> DeleteChunks(const Filter& f) override {
    // The hook runs first, on the thread that makes the call. If it throws, the wrapped store is
    // not reached and the exception goes on to the caller; if it blocks, the deletion has not
    // begun.
    before_delete_(f);
    return in_->DeleteChunks(f);
  }
  Result<Download> DownloadChunk(const std::string& b, const std::string& c) override {
    return in_->DownloadChunk(b, c);
  }
  Result<Names> ListBuckets(const std::string& p) override { return in_->ListBuckets(p); }
  Result<Names> ListChunks(const Filter& f, int max) override { return in_->ListChunks(f, max); }
  Result<Names> ListObjects(const std::string& b, const std::string& p, int64_t from,
                            int64_t to) override {
    return in_->ListObjects(b, p, from, to);
  }
  Result<Names> MergeChunks(const std::string& b, const std::string& src, const std::string& dst,
                            const std::string& suffix) override {
    return in_->MergeChunks(b, src, dst, suffix);
  }
  Status MoveObject(const std::string& o, const std::string& from, const std::string& to) override {
    return in_->MoveObject(o, from, to);
  }
  Status Rm(const std::string& b, std::vector<ChunkId>& c) override { return in_->Rm(b, c); }
  Status Rmrf(const std::string& b, const std::string& f) override { return in_->Rmrf(b, f); }
  Status UploadChunk(ChunkId& c, ReadStream& r) override { return in_->UploadChunk(c, r); }
  StoreCapabilities Capabilities() const override { return in_->Capabilities(); }

 private:
  std::unique_ptr<Iface> in_;
  std::function<void(const Filter&)> before_delete_;
};

// Makes the services of a test use the local store behind `before_delete`.
std::function<void(Service::Options&)> HookDeletions(
    std::function<void(const Filter&)> before_delete) {
  // The hook is copied into both lambdas, since the factory is called when the service builds its
  // store, after this function has returned.
  return [before_delete](Service::Options& o) {
    o.store.new_storage = [before_delete](
                              const EnvLookup& env,
                              const StoreOptions& storage) -> Result<std::unique_ptr<Iface>> {
      // An error from New is returned from the lambda, which is why its result type is spelled
      // out.
      VESK_ASSIGN_OR_RETURN(std::unique_ptr<Iface> fs_store, New(env, storage));
      return std::unique_ptr<Iface>(
          std::make_unique<HookedStore>(std::move(fs_store), before_delete));
    };
  };
}

TEST_F(TasksTest, ATaskThatThrowsEndsAloneAndReleasesItsLock) {
  fs::create_directories(Bucket("proj-oska-1"));
  tune_ = HookDeletions([](const Filter&) { throw std::runtime_error("boom"); });
  // With a single thread, the second task can finish only if that same thread outlived the
  // exception.
  Start({1, false});
  Purge("cam1", "proj-oska-1", kT0, kT0 + 3600);
  ASSERT_TRUE(log_.WaitFor("task failed: boom"));
  // Read without a pause, so the lock has to be gone by the time the failure is logged.
  EXPECT_FALSE(LockField("cam1-proj-oska-1").has_value());
  // The thread takes the next task.
  ASSERT_EQ(Post("/statSpace", R"({"objids":["cam1"]})").status, 200);
  EXPECT_TRUE(log_.WaitFor("finished collecting stat for cameras [cam1]", 5s));
}

// The command that takes the lock is applied but its answer is lost: the
// purge finds its own lock and runs, or, when even that cannot be read,
// removes it; no lock is left behind either way.
TEST_F(TasksTest, ALockWhoseAnswerWasLostIsNeverOrphaned) {
  fs::create_directories(Bucket("proj-oska-1"));
  // Atomic because the test thread sets them while the hook reads them on the service's side.
  std::atomic<bool> lose_take{false};  // the answer of the next HSETNX
  std::atomic<bool> also_read{false};  // and of the HGET that follows it
  std::atomic<bool> lose_next_read{false};
  tune_ = [&](Service::Options& o) {
    o.database.redis_lose_answer = [&](const std::vector<std::string>& argv) {
      const Status lost(StatusCode::kUnavailable, "read tcp: i/o timeout");
      // exchange clears the flag as it reads it, so exactly one HSETNX answer is lost. The loss of
      // an HGET is armed here and not by the test, so that an unrelated HGET made earlier cannot
      // use it up.
      if (argv[0] == "HSETNX" && lose_take.exchange(false)) {
        lose_next_read = also_read.load();
        return lost;
      }
      if (argv[0] == "HGET" && lose_next_read.exchange(false)) return lost;
      // OK lets the answer through unchanged.
      return Status::OK();
    };
  };
  Start({1, false});
  // In the first round the purge reads the lock back and runs. In the second that read fails as
  // well, so it gives up and the chunk stays. The lock has to be gone after both.
  for (bool read_lost : {false, true}) {
    SCOPED_TRACE(read_lost);
    const std::string chunk = PutChunk("proj-oska-1", "cam1", 1, 60);
    const int ran = log_.Count("for stream 10 finished successfully");
    // Set before lose_take, the flag that arms the hook; in the other order a command could be
    // caught with the old value.
    also_read = read_lost;
    lose_take = true;
    Purge("cam1", "proj-oska-1", kT0, kT0 + 3600);
    if (read_lost) {
      ASSERT_TRUE(log_.WaitFor("could not obtain lock with key 'cam1-proj-oska-1'"));
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(fs::exists(chunk));
    } else {
      ASSERT_TRUE(log_.WaitForCount("for stream 10 finished successfully", ran + 1));
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(fs::exists(chunk));
    }
    EXPECT_FALSE(LockField("cam1-proj-oska-1").has_value());
  }
}

// A stop while stream 1 is being purged: the call in flight ends, the lock is
// released, and stream 1 (not known to be done: only a call that finds
// nothing tells) and the streams after it are handed back; another worker
// purges them.
TEST_F(TasksTest, AStoppedPurgeHandsTheRestBack) {
  fs::create_directories(Bucket("proj-oska-1"));
  std::map<int64_t, std::string> chunks;
  for (int64_t s : {0, 1, 2, 10}) chunks[s] = PutChunk("proj-oska-1", "cam1", s, 60);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go_on = false;
  // Holds the first deletion of stream 1. "entered" tells the test that the worker is inside the
  // call, and "go_on" lets it continue; both are guarded by mu. The other streams pass straight
  // through.
  tune_ = HookDeletions([&](const Filter& f) {
    if (f.StreamNum != 1) return;
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    // The wait releases the mutex, and its condition is checked again on every wake-up, so a
    // spurious one does not let the call through.
    cv.wait(lock, [&] { return go_on; });
  });
  Start({1, false});
  Purge("cam1", "proj-oska-1", kT0, kT0 + 3600);
  {
    std::unique_lock<std::mutex> lock(mu);
    // The limit of 10 s turns a worker that never reaches stream 1 into a failure instead of a
    // hang.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  Status closed;
  // Close gets a thread of its own, because this one has still to release the call that is held in
  // the hook.
  std::thread closer([&] { closed = service_->Close(); });
  ASSERT_TRUE(log_.WaitFor("msg=\"service stopped\""));
  // Close has begun; the stop is certain to be seen when stream 1 ends.
  service_->store().Stop();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Changed under the mutex, so the worker cannot miss the notification between testing the
    // condition and going to sleep.
    go_on = true;
  }
  cv.notify_all();
  // Besides ending the thread, the join makes its write to "closed" visible here.
  closer.join();
  EXPECT_TRUE(closed.ok()) << closed.message();

  // Stream 0 was done before the stop, and the held call still deleted the chunk of stream 1.
  // Streams 2 and 10 were not begun.
  EXPECT_FALSE(fs::exists(chunks[0]));
  EXPECT_FALSE(fs::exists(chunks[1]));
  EXPECT_TRUE(fs::exists(chunks[2]));
  EXPECT_TRUE(fs::exists(chunks[10]));
  EXPECT_FALSE(LockField("cam1-proj-oska-1").has_value());
  auto queued = redis().Command({"LRANGE", "VESK_WORKER_QUEUE", "0", "-1"});
  ASSERT_TRUE(queued.ok());
  // The task goes back as one element that lists its remaining streams, not as one element for
  // each stream.
  ASSERT_EQ(queued->elements.size(), 1u);
  // The window is the original one (1705316400 is kT0 + 3600), and "started" is 0, as in a task
  // that has not run.
  EXPECT_EQ(ParseJson(queued->elements[0].str).value(),
            Json::parse(R"({"cmd":"purge","objid":"cam1","params":{"bucket":"proj-oska-1",
                "utc_from":1705312800,"utc_to":1705316400},"started":0,"streams":[1,2,10]})"));
  EXPECT_TRUE(log_.WaitFor("purge stopped, streams 1,2,10 handed back"));

  // Another worker takes the rest, and only the rest.
  service_.reset();
  // Without the reset the second service would get the blocking hook too.
  tune_ = nullptr;
  Start({1, false});
  // The first worker never reached stream 10, so this line can come from the second one alone.
  ASSERT_TRUE(log_.WaitForCount("for stream 10 finished successfully: 1 total", 1));
  std::this_thread::sleep_for(50ms);  // the lock is released after the last stream
  for (const auto& [s, path] : chunks) EXPECT_FALSE(fs::exists(path)) << s;
  EXPECT_FALSE(LockField("cam1-proj-oska-1").has_value());
  // The log covers both workers. The quote after the number closes the message, so the text
  // matches the lines that start a stream but not those that finish it, and "stream 1" does not
  // match "stream 10". Stream 1 was started by both workers, streams 0 and 2 by one.
  EXPECT_EQ(log_.Count("for stream 0\""), 1);
  EXPECT_EQ(log_.Count("for stream 1\""), 2);
  EXPECT_EQ(log_.Count("for stream 2\""), 1);
}

// More chunks per stream than one DeleteChunks call takes (1000): 2,400 of
// stream 1 and 1,500 of stream 0 over three days from kT0, beside chunks that
// a purge of that window leaves alone.
class LargePurgeTest : public TasksTest {
 protected:
  static constexpr int64_t kDays3 = 3 * 86400;

  void PutWindow() {
    fs::create_directories(Bucket("proj-oska-1"));
    // The last chunk of stream 1 starts at 100 * 2399 = 239,900 s and the last of stream 0 at 150
    // * 1499 + 7 = 224,857 s, both below the window's 259,200 s.
    for (int64_t i = 0; i < 2400; ++i)
      inside_.push_back(PutChunk("proj-oska-1", "cam1", 1, 100 * i));
    for (int64_t i = 0; i < 1500; ++i) {
      inside_.push_back(PutChunk("proj-oska-1", "cam1", 0, 150 * i + 7));
    }
    outside_ = {
        PutChunk("proj-oska-1", "cam1", 1, -7200),        // before the window
        PutChunk("proj-oska-1", "cam1", 1, kDays3 + 60),  // after it
        PutChunk("proj-oska-1", "cam1", 0, kDays3 + 60),
        PutChunk("proj-oska-1", "cam1", 3, 60),  // a stream a purge does not walk
        PutChunk("proj-oska-1", "cam2", 1, 60),  // another object
    };
  }
  void PurgeWindow() { Purge("cam1", "proj-oska-1", kT0, kT0 + kDays3); }
  void ExpectWindowPurged() {
    int left = 0;
    // Adds up the files still present, so a failure reports one number rather than up to 3,900
    // lines.
    for (const auto& p : inside_) left += fs::exists(p);
    EXPECT_EQ(left, 0);
    for (const auto& p : outside_) EXPECT_TRUE(fs::exists(p)) << p;
  }

  std::vector<std::string> inside_, outside_;
};

TEST_F(LargePurgeTest, EveryChunkOfTheWindowGoesInCallsThatResumeWhereTheLastEnded) {
  PutWindow();
  std::mutex mu;
  std::map<int64_t, std::vector<int64_t>> starts;  // stream -> TimeFrom of each call
  tune_ = HookDeletions([&](const Filter& f) {
    // The hook runs on the worker's thread while the map belongs to the test, hence the lock here
    // and again where the map is read.
    std::lock_guard<std::mutex> lock(mu);
    starts[f.StreamNum].push_back(f.TimeFrom.Unix());
  });
  Start({1, false});
  PurgeWindow();
  ASSERT_TRUE(log_.WaitFor("for stream 10 finished successfully", 30s));
  ExpectWindowPurged();
  // The total is the sum over the stream's calls, here 1000 + 1000 + 400.
  EXPECT_TRUE(log_.WaitFor("for stream 1 finished successfully: 2400 total; "));
  EXPECT_TRUE(log_.WaitFor("for stream 0 finished successfully: 1500 total; "));
  std::lock_guard<std::mutex> lock(mu);
  // Each call after the first starts at the last chunk the one before
  // deleted; the last call finds nothing.
  EXPECT_EQ(starts[1], (std::vector<int64_t>{kT0, kT0 + 99900, kT0 + 199900, kT0 + 239900}));
  // Here the 1000th chunk starts at 150 * 999 + 7 = 149,857 and the 1500th at 224,857.
  EXPECT_EQ(starts[0], (std::vector<int64_t>{kT0, kT0 + 149857, kT0 + 224857}));
  // An empty stream costs a single call.
  EXPECT_EQ(starts[2], std::vector<int64_t>{kT0});
  EXPECT_EQ(starts[10], std::vector<int64_t>{kT0});
}

// A stop between two calls of stream 1: stream 1 and the streams after it are
// handed back, and a second worker finishes them.
TEST_F(LargePurgeTest, AStopBetweenCallsHandsBackTheStreamInProgress) {
  PutWindow();
  std::atomic<int> stream1_calls{0};
  tune_ = HookDeletions([&](const Filter& f) {
    // Calls of other streams are not counted, as the first condition fails before the increment.
    // The stop is set ahead of the second deletion, which still goes through; the loop notices the
    // stop after that call.
    if (f.StreamNum == 1 && ++stream1_calls == 2) service_->store().Stop();
  });
  Start({1, false});
  PurgeWindow();
  ASSERT_TRUE(log_.WaitFor("purge stopped, streams 1,2,10 handed back", 30s));
  // A stream cut short gets no finishing line, neither success nor error.
  EXPECT_EQ(log_.Count("for stream 1 finished"), 0);
  EXPECT_TRUE(log_.WaitFor("for stream 0 finished successfully: 1500 total; "));
  auto queued = redis().Command({"LRANGE", "VESK_WORKER_QUEUE", "0", "-1"});
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->elements.size(), 1u);
  EXPECT_EQ(ParseJson(queued->elements[0].str).value()["streams"], Json::parse("[1,2,10]"));

  // The first service is gone before the next one starts, so what follows is the second worker's
  // doing.
  service_.reset();
  tune_ = nullptr;
  Start({1, false});
  ASSERT_TRUE(log_.WaitFor("for stream 10 finished successfully", 30s));
  // Two calls of 1000 ran before the stop.
  EXPECT_TRUE(log_.WaitFor("for stream 1 finished successfully: 400 total; "));
  // Still one line after both runs: the second worker left stream 0 alone.
  EXPECT_EQ(log_.Count("for stream 0 finished"), 1);
  ExpectWindowPurged();
  std::this_thread::sleep_for(50ms);  // the lock is released after the last stream
  EXPECT_FALSE(LockField("cam1-proj-oska-1").has_value());
}

// A chunk that starts less than 30 s before the window is purged with it;
// the calls after it still leave alone what starts earlier.
TEST_F(TasksTest, PurgeCallsKeepTheWindowsStart) {
  fs::create_directories(Bucket("proj-oska-1"));
  // Offsets are from kT0 and the window starts at 600. The chunk at 575 leads it by 25 s and is
  // purged; the one at 550 leads by 50 s and stays. The next call resumes at 575, and 30 s of lead
  // counted from there would reach back to 545 and take the chunk at 550 as well, so the lead has
  // to be measured from the window's own start.
  const std::string lead = PutChunk("proj-oska-1", "cam1", 1, 600 - 25);
  const std::string before = PutChunk("proj-oska-1", "cam1", 1, 600 - 50);
  Start({1, false});
  Purge("cam1", "proj-oska-1", kT0 + 600, kT0 + 4200);
  ASSERT_TRUE(log_.WaitFor("for stream 1 finished successfully: 1 total; "));
  EXPECT_FALSE(fs::exists(lead));
  EXPECT_TRUE(fs::exists(before));
}

// A store that reports the same chunks deleted on every call, without their
// going: the stream's loop stops with an error and the purge goes on.
class UnchangingStore final : public HookedStore {
 public:
  using HookedStore::HookedStore;
  Result<Names> DeleteChunks(const Filter& f) override {
    // Just stream 1 gets the fixed answer; the others reach the real store, which lets the test
    // see that the purge continues.
    if (f.StreamNum != 1) return HookedStore::DeleteChunks(f);
    return Names{"cam1/01/240115/10/240115100100.mp4"};
  }
};

TEST_F(TasksTest, AStoreThatKeepsAnsweringTheSameNamesEndsItsStream) {
  fs::create_directories(Bucket("proj-oska-1"));
  const std::string s2 = PutChunk("proj-oska-1", "cam1", 2, 60);
  tune_ = [](Service::Options& o) {
    // Written out because HookDeletions builds a plain HookedStore. The hook does nothing but must
    // be there, since calling an empty std::function throws.
    o.store.new_storage = [](const EnvLookup& env,
                             const StoreOptions& storage) -> Result<std::unique_ptr<Iface>> {
      VESK_ASSIGN_OR_RETURN(std::unique_ptr<Iface> fs_store, New(env, storage));
      return std::unique_ptr<Iface>(
          std::make_unique<UnchangingStore>(std::move(fs_store), [](const Filter&) {}));
    };
  };
  Start({1, false});
  Purge("cam1", "proj-oska-1", kT0, kT0 + 3600);
  // The second answer equals the first, which the loop takes as a lack of progress; without that
  // check it would never end, as it waits for a call that finds nothing.
  auto failed = log_.WaitFor(
      "for stream 1 finished with error: the store reported the same 1 chunks deleted twice");
  ASSERT_TRUE(failed);
  // The repeated name is counted once.
  EXPECT_NE(failed->find("deleted=1"), std::string::npos) << *failed;
  EXPECT_NE(failed->find("level=error"), std::string::npos);
  ASSERT_TRUE(log_.WaitFor("for stream 10 finished successfully"));
  EXPECT_FALSE(fs::exists(s2));
}

TEST_F(TasksTest, AStoppedDeleteJobsTaskHandsTheRestBack) {
  InfluxWrite(
      "jobs,objid=cam1,stream=1,location=local size=1i 50\n"
      "jobs,objid=cam2,stream=1,location=local size=1i 50\n");
  // No worker threads, so nothing takes the task off the queue before the test has looked at it;
  // the test runs the task itself on its own thread.
  Start({0, false});
  DeleteJobsTask task;
  task.Jobs.resize(2);
  task.Jobs[0].ObjID = "cam1";
  task.Jobs[1].ObjID = "cam2";
  // A window of 0 to 100 covers the points at 50, so a job that did run would delete one.
  for (DeleteJob& j : task.Jobs) {
    j.Stream = 1;
    j.To = 100;
  }
  // Stopped before the task begins, which makes the outcome certain: no job is done and the whole
  // task comes back, equal to its original text.
  service_->store().Stop();
  service_->store().RunDeleteJobs(task, Logger(log_.Sink()));
  auto queued = redis().Command({"LRANGE", "VESK_WORKER_QUEUE", "0", "-1"});
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->elements.size(), 1u);
  EXPECT_EQ(queued->elements[0].str, task.String());
  EXPECT_FALSE(InfluxSeries("SELECT * FROM jobs").is_null());

  service_.reset();
  // With one thread the new service takes the element from the queue and finishes it without
  // another request.
  Start({1, false});
  ASSERT_TRUE(log_.WaitFor("finished deleting 2 jobs, "));
  EXPECT_TRUE(InfluxSeries("SELECT * FROM jobs").is_null());
}

TEST_F(TasksTest, PurgeSkipsBucketsOutsideTheListing) {
  Start({1, false});
  // The thread has listed the buckets (none) on its first pass; a bucket made
  // afterwards stays unknown to it for 30 minutes.
  std::this_thread::sleep_for(200ms);
  fs::create_directories(Bucket("proj-oska-1"));
  const std::string chunk = PutChunk("proj-oska-1", "cam1", 1, 60);
  Purge("cam1", "proj-oska-1", kT0, kT0 + 3600);
  // This bucket does not exist at all, while the first one exists but was made after the listing;
  // both get the same answer.
  Purge("cam1", "other-oska-1", kT0, kT0 + 3600);
  auto line = log_.WaitFor("bucket belongs to another project, skipping");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("level=warning"), std::string::npos);
  // Waits for the second request's line too, so that the count of zero below speaks for both.
  ASSERT_TRUE(log_.WaitFor("bucket=other-oska-1 "));
  EXPECT_TRUE(fs::exists(chunk));
  EXPECT_EQ(log_.Count("start purging"), 0);
}

TEST_F(TasksTest, PurgeGoesOnAfterAStreamFails) {
  fs::create_directories(Bucket("proj-oska-1"));
  // A name that is not a chunk key makes the listing of stream 1 fail.
  vesk::testing::WriteFile(Bucket("proj-oska-1") + "/cam1/01/240115/10/bad.mp4", "x");
  // Streams 2 and 10 come after the failing one and show that the walk continues.
  const std::string s2 = PutChunk("proj-oska-1", "cam1", 2, 60);
  const std::string s10 = PutChunk("proj-oska-1", "cam1", 10, 60);
  Start({1, false});
  Purge("cam1", "proj-oska-1", kT0, kT0 + 3600);
  auto failed = log_.WaitFor("for stream 1 finished with error: ");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("level=error"), std::string::npos);
  ASSERT_TRUE(log_.WaitFor("for stream 10 finished successfully: 1 total"));
  EXPECT_FALSE(fs::exists(s2));
  EXPECT_FALSE(fs::exists(s10));
  std::this_thread::sleep_for(50ms);
  // A failed stream does not keep the lock: it is released once the walk is over.
  EXPECT_FALSE(LockField("cam1-proj-oska-1").has_value());
}

TEST_F(TasksTest, DeleteJobsDeletesLocalPointsOfTheWindow) {
  std::string lines;
  // Every combination gets points at 50, 100, 150, 200 and 250 s, so what is left shows which of
  // them a job touched.
  for (int64_t t : {50, 100, 150, 200, 250}) {
    lines += fmt::format("jobs,objid=cam1,stream=1,location=local size=1i {}\n", t);
    lines += fmt::format("jobs,objid=cam1,stream=1,location=cloud size=1i {}\n", t);
    lines += fmt::format("jobs,objid=cam1,stream=2,location=local size=1i {}\n", t);
    lines += fmt::format("jobs,objid=cam2,stream=1,location=local size=1i {}\n", t);
  }
  InfluxWrite(lines);
  Start({1, false});
  // The first job removes 100, 150 and 200, both ends included, and only from local points
  // although it says "cloud". The second has no "to" and is skipped with a warning. The third has
  // no "from", so it runs from 0 and removes 50 and 100.
  Answer a = Post("/job/delete", R"([
      {"objid":"cam1","stream":1,"from":100,"to":200,"location":"cloud"},
      {"objid":"cam2","stream":1,"location":"local"},
      {"objid":"cam2","stream":1,"to":100}])");
  ASSERT_EQ(a.status, 200);
  // The skipped job is part of this number.
  ASSERT_TRUE(log_.WaitFor("finished deleting 3 jobs, "));
  auto warn = log_.WaitFor("delete job has empty 'to' field");
  ASSERT_TRUE(warn);
  EXPECT_NE(warn->find("objid=cam2"), std::string::npos);
  EXPECT_NE(warn->find("location=local"), std::string::npos);
  EXPECT_TRUE(log_.WaitFor("start deleting jobs, 3 total"));

  // Returns the seconds of each remaining point, characters 17 and 18 of "1970-01-01T00:00:50Z".
  // The query does not group, so its points are in one series; no match gives an empty list.
  auto times = [&](const std::string& where) {
    std::vector<std::string> out;
    Json s = InfluxSeries("SELECT size FROM jobs WHERE " + where);
    if (s.is_array()) {
      for (const Json& v : s[0]["values"]) out.push_back(v[0].get<std::string>().substr(17, 2));
    }
    return out;
  };
  // Times are written as minutes:seconds of 1970-01-01T00:MM:SS.
  EXPECT_EQ(times("objid = 'cam1' AND stream = '1' AND location = 'local'"),
            (std::vector<std::string>{"50", "10"}));  // 00:00:50 and 00:04:10
  EXPECT_EQ(times("objid = 'cam1' AND stream = '1' AND location = 'cloud'").size(), 5u);
  EXPECT_EQ(times("objid = 'cam1' AND stream = '2'").size(), 5u);
  EXPECT_EQ(times("objid = 'cam2'").size(), 3u);  // 150, 200, 250
}

TEST_F(TasksTest, StatSpaceFigures) {
  const int64_t mib = 1 << 20;
  std::string lines;
  // Camera a has 240 points of 1 MiB at steps of 30 s, two hours' worth: a space of 240, 120 an
  // hour and 2880 a day.
  for (int i = 0; i < 240; ++i) {
    lines += fmt::format("jobs,objid=a,stream=1,location=cloud size={}i {}\n", mib, 1000 + 30 * i);
  }
  // 119 such steps stay short of an hour, and the expected rates are 0 although the space is
  // counted. Stream 2 has points of 2 MiB, hence 238 in its own fields.
  for (int i = 0; i < 119; ++i) {
    lines += fmt::format("jobs,objid=b,stream=1 size={}i {}\n", mib, 1000 + 30 * i);
    lines += fmt::format("jobs,objid=b,stream=2 size={}i {}\n", 2 * mib, 1000 + 30 * i);
  }
  // One byte short of a MiB counts as 0, so space is rounded down. The large points of streams "x"
  // and "0" must not enter either total.
  lines += fmt::format("jobs,objid=c,stream=1 size={}i 1000\n", mib - 1);
  lines += "jobs,objid=c,stream=x size=99999999i 1000\n";
  lines += "jobs,objid=c,stream=0 size=99999999i 1000\n";
  InfluxWrite(lines);
  // A field of some other origin, which has to survive: the figures are merged into the hash and
  // do not replace it.
  ASSERT_TRUE(redis().HSet("stat:a", {{"OTHER", "keep"}}).ok());
  Start({1, false});
  ASSERT_EQ(Post("/statSpace", R"({"objids":["a","b","c","d"]})").status, 200);
  ASSERT_TRUE(log_.WaitFor("finished collecting stat for cameras [a b c d], "));
  EXPECT_TRUE(log_.WaitFor("start collecting stats for cameras: [a b c d]"));

  auto hash = [&](const std::string& id) {
    std::map<std::string, std::string> out;
    auto r = redis().Command({"HGETALL", "stat:" + id});
    EXPECT_TRUE(r.ok());
    // HGETALL answers with one flat list in which fields and values alternate, hence the step of
    // two.
    for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
      out[r->elements[i].str] = r->elements[i + 1].str;
    }
    return out;
  };
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(hash("a"), (M{{"OTHER", "keep"},
                          {"STAT_VA_SPACE", "240"},
                          {"STAT_VA_RATE_HOUR", "120"},
                          {"STAT_VA_RATE_DAY", "2880"},
                          {"STAT_VA_SPACE_2", "0"},
                          {"STAT_VA_RATE_HOUR_2", "0"},
                          {"STAT_VA_RATE_DAY_2", "0"}}));
  EXPECT_EQ(hash("b"), (M{{"STAT_VA_SPACE", "119"},
                          {"STAT_VA_RATE_HOUR", "0"},
                          {"STAT_VA_RATE_DAY", "0"},
                          {"STAT_VA_SPACE_2", "238"},
                          {"STAT_VA_RATE_HOUR_2", "0"},
                          {"STAT_VA_RATE_DAY_2", "0"}}));
  const M zeros = {{"STAT_VA_SPACE", "0"},       {"STAT_VA_RATE_HOUR", "0"},
                   {"STAT_VA_RATE_DAY", "0"},    {"STAT_VA_SPACE_2", "0"},
                   {"STAT_VA_RATE_HOUR_2", "0"}, {"STAT_VA_RATE_DAY_2", "0"}};
  EXPECT_EQ(hash("c"), zeros);
  // No point exists for d, and its six fields are written all the same, as zeros.
  EXPECT_EQ(hash("d"), zeros);
}

TEST_F(TasksTest, StatSpaceStopsAtAFailedWrite) {
  // A plain string under the key makes the hash write fail with Redis's WRONGTYPE error.
  ASSERT_TRUE(redis().Command({"SET", "stat:a", "not a hash"}).ok());
  Start({1, false});
  ASSERT_EQ(Post("/statSpace", R"({"objids":["a","b"]})").status, 200);
  auto line = log_.WaitFor("could not write device stat for 'a': ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("WRONGTYPE"), std::string::npos);
  std::this_thread::sleep_for(100ms);
  // The failure ends the task, so b, which comes after a, is not written and no finishing line
  // appears. The pause above gives a wrong write time to show.
  EXPECT_EQ(redis().Exists("stat:b").value(), false);
  EXPECT_EQ(log_.Count("finished collecting stat"), 0);
}

TEST_F(TasksTest, ElementsThatAreNotTasksAreLoggedAndDropped) {
  // Covers text that is not JSON, JSON without a usable command, an unknown command, and known
  // commands whose fields are missing or of the wrong type.
  for (const char* item : {"not json", "{}", R"({"cmd":5})", R"({"cmd":"nap"})", "[1]",
                           R"({"cmd":"purge","objid":5})", R"({"cmd":"deleteJobs","jobs":{}})",
                           R"({"cmd":"statSpace","objids":"a"})", R"({"cmd":"statSpace"})"}) {
    ASSERT_TRUE(redis().RPush("VESK_WORKER_QUEUE", item).ok());
  }
  Start({2, false});
  // A proper task queued behind the others: when it finishes, the elements ahead of it have been
  // taken, and the threads still work.
  ASSERT_EQ(Post("/statSpace", R"({"objids":["z"]})").status, 200);
  ASSERT_TRUE(log_.WaitFor("finished collecting stat for cameras [z]"));
  // The other thread may still be logging an element it took before.
  const std::pair<const char*, int> expected[] = {
      {"could not unmarshal task: ", 2},
      {"unknown task type: ", 3},
      {"could not unmarshal purge task: ", 1},
      {"could not unmarshal delete jobs task: ", 1},
      {"could not unmarshal stat space jobs task: ", 1},
      {"empty objids list, skipping task", 1},
  };
  // The expected counts add up to 9, the number of elements pushed, so each is logged once.
  // WaitForCount allows for a late line, and the exact comparison after it catches a surplus.
  for (const auto& [text, n] : expected) {
    EXPECT_TRUE(log_.WaitForCount(text, n)) << text;
    EXPECT_EQ(log_.Count(text), n) << text;
  }
  EXPECT_EQ(log_.Count("level=info msg=\"Started background worker thread "), 2);
  // An empty queue shows that the elements were dropped and not put back.
  EXPECT_EQ(redis().Command({"LLEN", "VESK_WORKER_QUEUE"})->integer, 0);
}

}  // namespace
}  // namespace vesk::worker::testing
