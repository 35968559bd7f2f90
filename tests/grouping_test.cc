/*
 * Checks how chunk lists are cut into merge groups and how the group callbacks are run on threads,
 * with no store involved. SliceChunks sorts the chunks and cuts them by count and total size, and
 * each group is named by a hash of its parts' base names. The slice functions pass such groups to
 * a callback, with a name that tells a temporary compound from a final one. Below them are two
 * runners: runParallel works batch by batch, while runInFlight starts a new task as soon as one
 * ends. Callbacks here only record, wait or fail, and those that may overlap guard shared data
 * with a mutex or atomics.
 */
#include "vesk/chunk/grouping.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace vesk {
namespace {

using ::testing::ElementsAre;

ChunkId Chunk(std::string name, int64_t size) {
  ChunkId c;
  c.ChunkName = std::move(name);
  c.Size = size;
  return c;
}

// Each snprintf writes two digits and a NUL that the next round overwrites. The last NUL lands in
// out[32], which is why the buffer holds 33 characters.
std::string Md5Hex(const std::string& s) {
  unsigned char md[16];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  char out[33];
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", md[i]);
  return out;
}

std::vector<std::vector<int64_t>> GroupSizes(const std::vector<CompoundChunkId>& groups) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& p : g.Parts) out.back().push_back(p.Size);
  }
  return out;
}

// The hash runs over the base names joined in list order, each with its leading slash. Folders do
// not count, so equal base names from different folders give the same compound name. A name with
// no slash goes in whole, and an empty list hashes the empty string.
TEST(Grouping, CompoundNameHashesBaseNamesInOrder) {
  EXPECT_EQ(GetCompoundChunkName(
                {Chunk("a/01/240305/07/240305070809.mp4", 0), Chunk("b/x/240305070819.mp4", 0)}),
            Md5Hex("/240305070809.mp4/240305070819.mp4"));
  EXPECT_EQ(GetCompoundChunkName({Chunk("x/y.mp4", 0)}), Md5Hex("/y.mp4"));
  EXPECT_EQ(GetCompoundChunkName({Chunk("noslash", 0)}), Md5Hex("noslash"));
  EXPECT_EQ(GetCompoundChunkName({}), Md5Hex(""));
}

// A group closes when it holds portion chunks or when the next chunk would bring the sum up to
// size. For 40 + 40 + 30 = 110, a size of 110 still splits and 111 does not. A chunk larger than
// size is not dropped but gets a group of its own.
TEST(Grouping, SliceChunksByCountAndSize) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
    int portion;
    int64_t size;
    std::vector<std::vector<int64_t>> want;
  } cases[] = {
      {"portion 1", {1, 2, 3}, 1, 100, {{1}, {2}, {3}}},
      {"sum must stay below size", {40, 40, 30}, 100, 100, {{40, 40}, {30}}},
      {"strictly below", {40, 40, 30}, 100, 110, {{40, 40}, {30}}},
      {"fits", {40, 40, 30}, 100, 111, {{40, 40, 30}}},
      {"oversized chunk alone", {10, 500, 10, 10}, 10, 100, {{10}, {500}, {10, 10}}},
      {"count", {1, 1, 1, 1, 1, 1, 1}, 3, 100, {{1, 1, 1}, {1, 1, 1}, {1}}},
      {"empty", {}, 3, 100, {}},
  };
  for (const auto& c : cases) {
    std::vector<ChunkId> chunks;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Numbers starting at 100 all have three digits, so sorting by name keeps the sizes in the
      // order of the table.
      chunks.push_back(Chunk("d/" + std::to_string(100 + i), c.sizes[i]));
    }
    auto groups = SliceChunks(chunks, c.portion, c.size, "tmp/1");
    EXPECT_EQ(GroupSizes(groups), c.want) << c.what;
    for (const auto& g : groups) {
      int64_t total = 0;
      for (const auto& p : g.Parts) total += p.Size;
      // The compound carries the sum of its parts, which is what lets a next level group compounds
      // by size again.
      EXPECT_EQ(g.Id.Size, total);
      EXPECT_EQ(g.Id.ChunkName, "tmp/1/" + GetCompoundChunkName(g.Parts));
      EXPECT_TRUE(g.Id.Objid.empty());
    }
  }
}

TEST(Grouping, SliceChunksSortsTheCallersListByName) {
  // The list is sorted in place, so the caller sees the new order too. Sorted, it splits into
  // {a/1, b/2} and {c/3}.
  std::vector<ChunkId> chunks = {Chunk("c/3", 1), Chunk("a/1", 1), Chunk("b/2", 1)};
  auto groups = SliceChunks(chunks, 2, 100, "");
  EXPECT_EQ(chunks[0].ChunkName, "a/1");
  EXPECT_EQ(chunks[2].ChunkName, "c/3");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Parts[1].ChunkName, "b/2");
  EXPECT_EQ(groups[0].Id.ChunkName, "/" + GetCompoundChunkName(groups[0].Parts));
}

// Runs one merge level and records the names the callback saw.
std::vector<std::string> Level(std::vector<ChunkId> chunks, int portion, int64_t size) {
  // The callback may run on several threads at once, so the names are collected under a lock and
  // sorted afterwards to remove the effect of timing.
  std::mutex mu;
  std::vector<std::string> names;
  Status st = ChunkArraySliceMaxSize(chunks, portion, size, "dst", "tmp/9",
                                     [&](const CompoundChunkId& g, SharedError&) {
                                       std::lock_guard<std::mutex> lock(mu);
                                       names.push_back(g.Id.ChunkName);
                                       return Status::OK();
                                     });
  EXPECT_TRUE(st.ok());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Grouping, LevelsMarkIntermediateAndFinalGroups) {
  // With a portion of 3 the seven chunks form groups of 30, 30 and 10. Under a limit of 100 all
  // three fit together at the next level (70).
  std::vector<ChunkId> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(Chunk("cam/c" + std::to_string(i), 10));

  // Size 100: the next level merges all three groups, so all stay temporary.
  for (const auto& n : Level(seven, 3, 100)) EXPECT_EQ(n.rfind("tmp/9/", 0), 0u) << n;

  // Size 50: exactly one group stays alone at the next level and is final.
  auto names = Level(seven, 3, 50);
  // Under a limit of 50 the two groups of 30 cannot join, but one of them can take the 10 (40).
  // Whatever order the hashed names sort in, one group of 30 is left alone.
  int finals = 0;
  for (const auto& n : names) finals += n.rfind("dst/", 0) == 0;
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(names.size(), 3u);

  // One chunk: one group, final at once.
  EXPECT_THAT(Level({Chunk("cam/x.mp4", 5)}, 3, 100),
              ElementsAre("dst/" + GetCompoundChunkName({Chunk("cam/x.mp4", 5)})));

  // An empty list is a success that makes no call.
  bool called = false;
  std::vector<ChunkId> none;
  EXPECT_TRUE(ChunkArraySlice(none, 10, "d", "t", [&](const CompoundChunkId&, SharedError&) {
                called = true;
                return Status::OK();
              }).ok());
  EXPECT_FALSE(called);
}

TEST(Grouping, RunParallelBatchesAndStopsAfterAFailingBatch) {
  // A width of 10 gives batches of 10, 10 and 5. Argument 13 is at position 3 of the second batch.
  // The rest of that batch still runs, hence 20 calls.
  std::vector<int> args(25);
  for (int i = 0; i < 25; ++i) args[i] = i;
  std::atomic<int> running{0}, peak{0}, calls{0};
  std::mutex mu;
  std::vector<int> seen_k;
  Status st = runParallel<int>(args, 10, [&](int k, const int& arg, SharedError&) -> Status {
    int now = ++running;
    int p = peak.load();
    // Raises peak to now without a lock. A failed exchange reloads p, so the loop ends once peak
    // is at least now, whichever thread raised it.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++calls;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Packs position and argument into one number: argument 13 at position 3 gives 313.
      seen_k.push_back(k * 100 + arg);
    }
    --running;
    if (arg == 13) return IOError("task 13 failed");
    return Status::OK();
  });
  EXPECT_EQ(st.message(), "task 13 failed");
  EXPECT_EQ(calls.load(), 20);  // the third batch never starts
  EXPECT_LE(peak.load(), 10);
  // k is the position within the batch.
  EXPECT_NE(std::find(seen_k.begin(), seen_k.end(), 3 * 100 + 13), seen_k.end());

  calls = 0;
  EXPECT_TRUE(runParallel<int>(args, 10, [&](int, const int&, SharedError&) {
                ++calls;
                return Status::OK();
              }).ok());
  EXPECT_EQ(calls.load(), 25);
}

TEST(Grouping, RunParallelKeepsTheFailureThatArrivesLast) {
  // With three arguments and a width of 3, all tasks share one batch, so task 1 can wait for task
  // 0's failure. The wait is bounded, so a failure that never reaches the slot fails the test
  // instead of hanging it.
  std::vector<int> args = {0, 1, 2};
  // Task 1 fails only after task 0's failure has reached the slot, so it arrives last.
  Status st = runParallel<int>(args, 3, [&](int, const int& arg, SharedError& shared) -> Status {
    if (arg == 0) return IOError("early");
    if (arg == 1) {
      // Waits until the first failure is in the shared slot, then fails too.
      for (int i = 0; i < 2000 && !shared.IsSet(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(shared.IsSet());
      return IOError("late");
    }
    return Status::OK();
  });
  EXPECT_EQ(st.message(), "late");
}

TEST(Grouping, RunInFlightKeepsItsWidthBusyPastASlowTask) {
  constexpr size_t kCount = 20;
  std::mutex mu;
  std::condition_variable cv;
  size_t others_done = 0;
  int running = 0, peak = 0;
  std::vector<int> runs(kCount, 0);
  bool released = false;
  Status st = runInFlight(kCount, 3, [&](size_t i) -> Status {
    std::unique_lock<std::mutex> lock(mu);
    peak = std::max(peak, ++running);
    ++runs[i];
    // wait_for gives up the lock while it waits, so the other 19 tasks can go through the two
    // remaining places. It returns whether the condition held, so released stays false if the 20
    // seconds run out.
    if (i == 0) {
      // Held until every other task is done: in batches they would wait for it.
      released =
          cv.wait_for(lock, std::chrono::seconds(20), [&] { return others_done == kCount - 1; });
    } else {
      ++others_done;
      cv.notify_all();
    }
    --running;
    return Status::OK();
  });
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(released);
  EXPECT_LE(peak, 3);
  // Every index is run exactly once, neither skipped nor taken by two threads.
  EXPECT_THAT(runs, ::testing::Each(1));
}

TEST(Grouping, RunInFlightStopsTakingTasksAfterAFailure) {
  struct Case {
    size_t count;
    int width;
    int fail_at;  // -1: none fails
    int want_calls;
  };
  for (const Case& c : std::vector<Case>{
           {10, 1, 2, 3},  // one at a time: nothing after the failure starts
           {5, 1, -1, 5},  // all run
           {3, 0, -1, 3},  // a width below one runs one at a time
           {0, 4, -1, 0},  // nothing to run
           {6, 8, -1, 6},  // more width than tasks
       }) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count << " width " << c.width);
    std::atomic<int> calls{0};
    Status st = runInFlight(c.count, c.width, [&](size_t i) -> Status {
      ++calls;
      // fail_at is compared as a signed number, so -1 matches no index. The failing case uses a
      // width of 1 because with more threads the number of tasks already started would depend on
      // timing.
      return static_cast<int>(i) == c.fail_at ? IOError("task failed") : Status::OK();
    });
    EXPECT_EQ(calls.load(), c.want_calls);
    EXPECT_EQ(st.ok(), c.fail_at < 0);
    EXPECT_EQ(st.message(), c.fail_at >= 0 ? "task failed" : "");
  }
}

// The task's own error wins over the shared one. A failure already in the shared slot turns an OK
// into that failure, and with a null slot just the task's own status counts.
TEST(Grouping, CheckErrorFn) {
  SharedError shared;
  EXPECT_TRUE(CheckErrorFn(&shared)(Status::OK()).ok());
  EXPECT_EQ(CheckErrorFn(nullptr)(IOError("own")).message(), "own");
  shared.Set(IOError("run"));
  EXPECT_EQ(CheckErrorFn(&shared)(Status::OK()).message(), "run");
  EXPECT_EQ(CheckErrorFn(&shared)(IOError("own")).message(), "own");
}

}  // namespace
}  // namespace vesk
