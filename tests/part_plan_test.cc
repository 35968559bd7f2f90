// PlanParts: the parts of a compound are its chunks back to back in order,
// within S3's part limits, with only small chunks and bounded heads of large
// ones travelling through the program.

#include "vesk/storage/part_plan.h"

#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

[[maybe_unused]] void PrintTo(const PlannedPart& p, std::ostream* os) {
  *os << (p.upload ? "upload" : "copy") << " of " << p.length << " at " << p.file_offset << ":";
  for (const PartPiece& x : p.pieces)
    *os << " [" << x.chunk << " " << x.offset << "+" << x.length << "]";
}

constexpr int64_t M = kMinPartSize;
constexpr int64_t GiB = int64_t{1} << 30;

// Checks every rule a plan of `sizes` must keep; `what` names the case.
void ExpectSound(const std::vector<int64_t>& sizes, const std::vector<PlannedPart>& plan,
                 const std::string& what) {
  SCOPED_TRACE(what);
  // The pieces, read in order, are every byte of every chunk in order.
  size_t chunk = 0;
  int64_t offset = 0;
  auto skip_done = [&] {
    while (chunk < sizes.size() && offset >= sizes[chunk]) {
      ++chunk;
      offset = 0;
    }
  };
  int64_t file_end = 0;
  std::map<size_t, int64_t> downloaded;  // per chunk
  for (size_t i = 0; i < plan.size(); ++i) {
    const PlannedPart& p = plan[i];
    SCOPED_TRACE("part " + std::to_string(i + 1));
    if (i + 1 < plan.size()) {
      EXPECT_GE(p.length, M);
    }
    EXPECT_GT(p.length, 0);
    EXPECT_LE(p.length, kMaxPartSize);
    if (!p.upload) {
      EXPECT_EQ(p.pieces.size(), 1u);
    } else {
      EXPECT_EQ(p.file_offset, file_end);
      file_end += p.length;
    }
    int64_t sum = 0;
    for (const PartPiece& piece : p.pieces) {
      skip_done();
      ASSERT_LT(chunk, sizes.size());
      EXPECT_EQ(piece.chunk, chunk);
      EXPECT_EQ(piece.offset, offset);
      ASSERT_GT(piece.length, 0);
      ASSERT_LE(piece.offset + piece.length, sizes[chunk]);
      if (!p.upload) {
        EXPECT_GT(sizes[chunk], M) << "a small chunk is copied";
      } else {
        downloaded[chunk] += piece.length;
      }
      offset += piece.length;
      sum += piece.length;
    }
    EXPECT_EQ(sum, p.length);
  }
  skip_done();
  EXPECT_EQ(chunk, sizes.size()) << "bytes left out";
  // Of a large chunk, nothing, a head under 5 MiB, or all of it when it is
  // under 10 MiB travels through the program.
  for (const auto& [c, n] : downloaded) {
    if (sizes[c] <= M || n == 0) continue;
    EXPECT_TRUE(n < M || (n == sizes[c] && n < 2 * M))
        << "chunk " << c << " of " << sizes[c] << " bytes: " << n << " downloaded";
  }
}

TEST(PartPlan, EverySequenceGivesSoundParts) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
    size_t parts;
    int64_t downloaded;
  };
  const Case cases[] = {
      {"nothing", {}, 0, 0},
      {"only empty chunks", {0, 0, 0}, 0, 0},
      {"small only, one of exactly 5 MiB", {100, 3000, M}, 1, 100 + 3000 + M},
      {"large only", {M + 1, M + 8}, 2, 0},
      {"large, then a short run, then a short large chunk: it joins the run",
       {M + 5, 3000, 4000, M + 7, 10 * M, 10},
       4,
       7000 + M + 7 + 10},
      {"the same short large chunk last: its head tops the run up",
       {M + 5, 3000, 4000, M + 7},
       3,
       M},
      {"a run topped up by the head of a long large chunk", {3000, 10 * M, 5}, 3, M + 5},
      {"a long large chunk last", {3000, 10 * M}, 2, M},
      {"a short large chunk last: head, and a short last part", {3000, M + 7}, 2, M},
      {"a short large chunk not last joins", {3000, M + 7, 5}, 1, 3000 + M + 7 + 5},
      {"the rest after the head is exactly 5 MiB", {3000, 2 * M - 3000, 5}, 3, M + 5},
      {"the rest would be a byte short: the chunk joins",
       {3000, 2 * M - 3001, 5},
       1,
       3000 + 2 * M - 3001 + 5},
      {"a run of 5 MiB or more closes before a large chunk", {M, 1, M + 1}, 2, M + 1},
      {"a source over 5 GiB is copied in even ranges", {6 * GiB}, 2, 0},
      {"a head, then the rest in ranges of at most 5 GiB", {3000, 11 * GiB}, 4, M},
      {"empty chunks anywhere",
       {0, M + 5, 0, 3000, 0, 4000, M + 7, 0, 10 * M, 10, 0, M + 9, 0},
       5,
       7000 + M + 7 + M},
      {"a large chunk joins a run after a copy", {M + 1, 1, M + 1, 1}, 2, 1 + M + 1 + 1},
  };
  for (const Case& c : cases) {
    const std::vector<PlannedPart> plan = PlanParts(c.sizes);
    ExpectSound(c.sizes, plan, c.what);
    EXPECT_EQ(plan.size(), c.parts) << c.what;
    EXPECT_EQ(DownloadedBytes(plan), c.downloaded) << c.what;
  }
}

TEST(PartPlan, AShortLargeChunkAfterARunIsUploadedWithIt) {
  // 5 MiB+7 after a run of 7000 bytes: a head of 5 MiB - 7000 would leave a
  // part of 7007 bytes that is not the last, so all of it is uploaded with
  // the run; the 10 MiB after that run is copied whole.
  const std::vector<PlannedPart> plan = PlanParts({M + 5, 3000, 4000, M + 7, 10 * M, 10});
  const std::vector<PlannedPart> want = {
      {false, {{0, 0, M + 5}}, M + 5, 0},
      {true, {{1, 0, 3000}, {2, 0, 4000}, {3, 0, M + 7}}, M + 7007, 0},
      {false, {{4, 0, 10 * M}}, 10 * M, 0},
      {true, {{5, 0, 10}}, 10, M + 7007},
  };
  EXPECT_EQ(plan, want);
}

TEST(PartPlan, AHeadTopsTheRunUpToExactlyFiveMiB) {
  const std::vector<PlannedPart> plan = PlanParts({3000, 0, 10 * M, 5, 6 * GiB});
  const std::vector<PlannedPart> want = {
      {true, {{0, 0, 3000}, {2, 0, M - 3000}}, M, 0},
      {false, {{2, M - 3000, 9 * M + 3000}}, 9 * M + 3000, 0},
      {true, {{3, 0, 5}, {4, 0, M - 5}}, M, M},
      // 6 GiB - (5 MiB - 5) bytes left: two even ranges, the first a byte
      // longer.
      {false, {{4, M - 5, 3 * GiB - M / 2 + 3}}, 3 * GiB - M / 2 + 3, 0},
      {false, {{4, 3 * GiB + M / 2 - 2, 3 * GiB - M / 2 + 2}}, 3 * GiB - M / 2 + 2, 0},
  };
  EXPECT_EQ(plan, want);
}

TEST(PartPlan, ARunOfSmallChunksNeverOutgrowsTheLargestPart) {
  // Only a group over 5 GiB (which the grouping does not make) could.
  const std::vector<int64_t> sizes(1100, M);
  const std::vector<PlannedPart> plan = PlanParts(sizes);
  ExpectSound(sizes, plan, "1100 x 5 MiB");
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].length, kMaxPartSize);
  EXPECT_EQ(plan[1].length, 76 * M);
}

}  // namespace
}  // namespace vesk
