// Conformance case of one store value shared by many threads at once, as
// the worker shares its one backend between its tasks and HTTP handlers.

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "testing/conformance.h"
#include "testing/merge_data.h"
#include "testing/store_io.h"
#include "vesk/chunk/keys.h"

namespace vesk::testing {
namespace {

using ::testing::IsEmpty;

}  // namespace

bool ConformanceThreadsLinked() { return true; }

// Every operation runs beside the others on one value: each stream's
// thread uploads, lists, fetches and deletes its own chunks and must see
// exactly those (a reply or a batch answer handed to the wrong call shows
// here); meanwhile a merge, bucket calls and uploads that replace one
// object run too. Of the replacing uploads one wins whole.
TEST_P(IfaceConformance, ManyThreadsOnOneStoreAtOnce) {
  const int streams = target().concurrent_streams;
  // More than one batch of deletions per call on the store with the
  // smallest batches (100).
  constexpr int kChunks = 150;
  constexpr int kDeleted = 120;
  const std::string same = "same/object.bin";

  std::vector<std::string> merge_keys;
  std::string merged_want;
  if (caps().merges) {
    // Several groups (and so passes) where groups are small.
    const int n = caps().merge_group <= 32 ? 2 * caps().merge_group + 1 : 30;
    for (int i = 0; i < n; ++i) merge_keys.push_back(fmt::format("mrg/{:04}.ts", i));
    ASSERT_EQ(
        PutKeys(store(), bucket_, merge_keys, [](size_t i) { return fmt::format("<{}>", i); }), 0);
    for (int i = 0; i < n; ++i) merged_want += fmt::format("<{}>", i);
  }

  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      SCOPED_TRACE(fmt::format("stream {}", s));
      std::vector<std::string> keys;
      for (int i = 0; i < kChunks; ++i) {
        keys.push_back(PutChunk("conc", s, kBase + 10 * i, fmt::format("{}:{}", s, i)));
      }
      Names listed_keys;
      for (const auto& k : keys) listed_keys.push_back(Listed(k));
      const Filter all = StreamFilter("conc", s, kBase, kBase + 10 * kChunks);
      Result<Names> listed = store().ListChunks(all, 1000);
      ASSERT_TRUE(listed.ok()) << listed.status().message();
      EXPECT_EQ(*listed, listed_keys);
      for (int i = 0; i < kChunks; i += 37) EXPECT_EQ(Get(keys[i]), fmt::format("{}:{}", s, i));
      Status put = PutKey(store(), bucket_, same, Bytes(100000, static_cast<char>('A' + s)));
      EXPECT_TRUE(put.ok()) << put.message();

      // The first ones by DeleteChunks, the rest by Rm.
      Result<Names> deleted =
          store().DeleteChunks(StreamFilter("conc", s, kBase, kBase + 10 * (kDeleted - 1)));
      ASSERT_TRUE(deleted.ok()) << deleted.status().message();
      EXPECT_EQ(*deleted, Names(listed_keys.begin(), listed_keys.begin() + kDeleted));
      std::vector<ChunkId> rest(keys.size() - kDeleted);
      for (size_t i = 0; i < rest.size(); ++i) rest[i].ChunkName = keys[kDeleted + i];
      Status rm = store().Rm(bucket_, rest);
      EXPECT_TRUE(rm.ok()) << rm.message();
      Result<Names> left = store().ListChunks(all, 1000);
      ASSERT_TRUE(left.ok()) << left.status().message();
      EXPECT_THAT(*left, IsEmpty());
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      Status st = store().CreateBucket(bucket_, target().project, target().bucket_days);
      EXPECT_TRUE(st.ok()) << st.message();
      Result<Names> buckets = store().ListBuckets(target().project);
      ASSERT_TRUE(buckets.ok()) << buckets.status().message();
      EXPECT_NE(std::find(buckets->begin(), buckets->end(), bucket_), buckets->end());
    }
  });
  if (caps().merges) {
    threads.emplace_back([&] {
      Result<Names> merged = store().MergeChunks(bucket_, "mrg/*", "merged", ".ts");
      ASSERT_TRUE(merged.ok()) << merged.status().message();
      std::string all;
      for (const auto& name : *merged) all += Get(name);
      EXPECT_EQ(all, merged_want);
    });
  }
  for (auto& t : threads) t.join();

  const std::string winner = Get(same);
  ASSERT_EQ(winner.size(), 100000u) << winner.substr(0, 200);
  bool whole = false;
  for (int s = 0; s < streams; ++s) whole |= winner == Bytes(100000, static_cast<char>('A' + s));
  EXPECT_TRUE(whole) << "the object is no one upload's bytes";
  for (const auto& k : merge_keys) EXPECT_NE(Get(k).find('<'), std::string::npos) << k;
}

}  // namespace vesk::testing
