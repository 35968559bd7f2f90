// The store-neutral pieces every cloud store is built from: paging, folder
// prefixes, compound names that never collide, the part reader and the
// stores' time stamps.

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk/base/time_parse.h"
#include "vesk/chunk/grouping.h"
#include "vesk/storage/merge_passes.h"
#include "vesk/storage/object.h"
#include "vesk/storage/object_walk.h"
#include "vesk/storage/part_reader.h"

namespace vesk {
namespace {

using ::testing::ElementsAre;

// Checks the store-neutral code with fakes held in memory and no network. The tests hand callbacks
// to the listing loops and the merge passes, record what those callbacks are asked for, and
// compare the record with what a correct walk or merge must produce. Maps stand in for a store:
// marker to page in the paging test, key to bytes in the merge tests. The merge callbacks lock a
// mutex around their shared state, so they may be called from several threads. The part reader is
// fed by a stream with short reads, and the time parsers run over tables of good and bad texts.
ObjectPage Page(std::vector<std::string> keys, bool truncated, std::string next = "") {
  ObjectPage p;
  for (auto& k : keys) p.objects.push_back({std::move(k), 1, "", Time{}});
  p.truncated = truncated;
  p.next_marker = std::move(next);
  return p;
}

TEST(Paging, MarkerAndTokenPagingFollowTheStoreAndStop) {
  std::vector<std::string> asked;
  std::map<std::string, ObjectPage> pages = {
      {"", Page({"a", "b"}, true)},
      {"b", Page({}, true, "c")},  // a page without keys names where to go on
      {"c", Page({"d"}, false)},
  };
  // Notes each marker before the lookup. An unplanned marker makes at() throw, so a wrong step in
  // the walk cannot pass as an empty page.
  auto fetch = [&](const std::string& marker) -> Result<ObjectPage> {
    asked.push_back(marker);
    return pages.at(marker);
  };
  std::vector<std::string> seen;
  ASSERT_TRUE(ListByMarker("b", fetch, [&](const ObjectInfo& o) {
                seen.push_back(o.key);
                return Visit::kContinue;
              }).ok());
  EXPECT_THAT(seen, ElementsAre("a", "b", "d"));
  // The first page is truncated but names no next marker, so its last key "b" becomes the marker.
  // The page for "b" has no keys and gives "c" itself, and the page for "c" is not truncated,
  // which ends the walk.
  EXPECT_THAT(asked, ElementsAre("", "b", "c"));

  // A visitor's stop ends the listing without a further page.
  asked.clear();
  ASSERT_TRUE(ListByMarker("b", fetch, [](const ObjectInfo&) { return Visit::kStop; }).ok());
  EXPECT_THAT(asked, ElementsAre(""));

  // A truncated listing that does not move on fails instead of looping.
  pages[""] = Page({}, true);
  // This page has neither a last key nor a next marker, so going on could only mean asking for ""
  // again.
  EXPECT_FALSE(ListByMarker("b", fetch, [](const ObjectInfo&) { return Visit::kContinue; }).ok());

  // Token paging goes by the token alone: no page here is marked truncated, yet the walk must go
  // on until a page comes without a next token.
  std::map<std::string, ObjectPage> tokens = {
      {"", Page({"x"}, false, "t1")}, {"t1", Page({"y"}, false, "t2")}, {"t2", Page({"z"}, false)}};
  seen.clear();
  ASSERT_TRUE(ListByToken(
                  "b", [&](const std::string& t) -> Result<ObjectPage> { return tokens.at(t); },
                  [&](const ObjectInfo& o) {
                    seen.push_back(o.key);
                    return Visit::kContinue;
                  })
                  .ok());
  EXPECT_THAT(seen, ElementsAre("x", "y", "z"));
  // The page for "t1" now names "t1" as its own successor. The visitor keeps saying continue, so
  // only noticing the repeated token can end the call.
  tokens["t1"] = Page({}, false, "t1");
  EXPECT_FALSE(ListByToken(
                   "b", [&](const std::string& t) -> Result<ObjectPage> { return tokens.at(t); },
                   [](const ObjectInfo&) { return Visit::kContinue; })
                   .ok());
}

TEST(FolderPrefix, TrimsSlashesAndRefusesNoFolder) {
  // Runs of slashes at both ends go, inner ones stay, and one slash is added at the end:
  // "//tmp/7//" becomes "tmp/7/". Signs such as + and ( are kept as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "a/b/"}, {"/a/b/", "a/b/"}, {"//tmp/7//", "tmp/7/"}, {"a+b(1)", "a+b(1)/"}};
  for (const auto& [folder, want] : cases) {
    Result<std::string> p = FolderPrefix("bk", folder);
    ASSERT_TRUE(p.ok()) << folder;
    EXPECT_EQ(*p, want);
  }
  // These trim to nothing, and an empty prefix would match every key in the bucket, so they must
  // fail rather than give "".
  for (const char* folder : {"", "/", "///"}) EXPECT_FALSE(FolderPrefix("bk", folder).ok());
}

// The store is asked for whole UTF-8 letters: the prefix of a mask is cut by
// bytes, and a store given a letter cut short lists nothing.
TEST(MaskWalk, ListsUnderAPrefixOfWholeLetters) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xC3\xA9t\xC3\xA9/*", "\xC3\xA9t"},              // "été/*": "ét" and half an "é"
      {"\xC3\xBC/*", ""},                                // "ü/*": its first byte
      {"a\xE6\x97\xA5\xE6\x9C\xAC/*", "a\xE6\x97\xA5"},  // "a日本/*": 2 of 3 bytes
      {"a\xF0\x9F\x8E\xA5"
       "b/*",
       "a\xF0\x9F\x8E\xA5"},  // a 4-byte letter, whole
      {"cam42/01/2403*", "cam42/0"},
      {"a\xFFx/*", "a\xFF"},  // no UTF-8: bytes as they are
  };
  for (const auto& [mask, want] : cases) {
    std::string asked = "<none>";
    const ObjectLister list = [&](const std::string&, const std::string& prefix,
                                  const ObjectVisitor&) {
      asked = prefix;
      return Status::OK();
    };
    ASSERT_TRUE(ListObjectsByMask(list, "bk", mask, 0, 0).ok()) << mask;
    EXPECT_EQ(asked, want) << mask;
  }
}

ChunkId Chunk(std::string name, int64_t size = 1) {
  ChunkId c;
  c.ChunkName = std::move(name);
  c.Size = size;
  return c;
}

TEST(CompoundNames, GroupsWithEqualBaseNamesGetDistinctDeterministicNames) {
  auto run = [] {
    // Three folders with the same base names: with two chunks per group the
    // three groups hash alike.
    std::vector<ChunkId> chunks;
    // The folders come out of name order on purpose of the check below: the group that keeps the
    // plain digest name is cam/00, although cam/02 is passed first.
    for (const char* dir : {"cam/02/x", "cam/00/x", "cam/01/x"}) {
      for (const char* base : {"/240305100000.mp4", "/240305100010.mp4"}) {
        // Each chunk has 2 GiB, so a pair has 4 GiB: below the limit of 5 GiB passed below, but
        // above its half of 2.5 GiB.
        chunks.push_back(Chunk(std::string(dir) + base, 1LL << 31));
      }
    }
    std::vector<std::string> names;
    std::mutex mu;
    // Each group is over half the size limit, so every group is final.
    Status st = ChunkArraySliceMaxSize(
        chunks, 2, 5LL << 30, "dst", "tmp", [&](const CompoundChunkId& g, SharedError&) {
          std::lock_guard<std::mutex> lock(mu);
          // Joins the compound name and its first source with '<', so that comparing two runs also
          // shows whether a name moved to another group.
          names.push_back(g.Id.ChunkName + "<" + g.Parts[0].ChunkName);
          return Status::OK();
        });
    EXPECT_TRUE(st.ok());
    // Sorted because the callbacks may finish in a different order on each run.
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> names = run();
  ASSERT_EQ(names.size(), 3u);
  std::set<std::string> distinct;
  // Cuts the source name off again. With it the three entries would differ even if the compound
  // names were equal.
  for (const auto& n : names) distinct.insert(n.substr(0, n.find('<')));
  EXPECT_EQ(distinct.size(), 3u);
  // The first group in name order keeps the digest name callers know.
  std::vector<ChunkId> first = {Chunk("cam/00/x/240305100000.mp4"),
                                Chunk("cam/00/x/240305100010.mp4")};
  EXPECT_TRUE(distinct.count("dst/" + GetCompoundChunkName(first)));
  EXPECT_EQ(run(), names);  // the same names on every run
}

TEST(CompoundNames, AMergeRunWritesEveryObjectOnceAndLosesNoChunk) {
  // A fake store: objects by key, each written at most once.
  std::map<std::string, std::string> store;
  std::mutex mu;
  MergePassOptions opts;
  opts.portion = 2;
  opts.merge_part = [&](const std::vector<ChunkId>& parts,
                        const std::string& key) -> Result<ChunkId> {
    std::lock_guard<std::mutex> lock(mu);
    // A second write to a key becomes an error of the whole run, so two groups sharing a name
    // cannot quietly replace each other's bytes.
    if (store.count(key)) return IOError("written twice: " + key);
    std::string bytes;
    int64_t size = 0;
    for (const ChunkId& p : parts) {
      bytes += store.at(p.ChunkName);
      size += p.Size;
    }
    store[key] = bytes;
    ChunkId out = Chunk(key, size);
    return out;
  };
  // Removes nothing, so objects of earlier passes stay in the map. The check below therefore reads
  // only the names returned as final.
  opts.remove_folder = [](const std::string&) { return Status::OK(); };

  // Two streams with chunks at the same seconds, several groups per pass.
  std::vector<ChunkId> files;
  std::string want;
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < 6; ++i) {
      // Gives names like cam/00/240305/10/240305100010.mp4. The two streams differ only in the
      // folder, so each base name occurs twice.
      const std::string key =
          "cam/0" + std::to_string(s) + "/240305/10/2403051000" + std::to_string(10 + i) + ".mp4";
      store[key] = std::to_string(s) + std::to_string(i);
      want += store[key];
      files.push_back(Chunk(key));
    }
  }
  Result<Names> finals = MergeInPasses(files, "merged", ".mp4", opts);
  ASSERT_TRUE(finals.ok()) << finals.status().message();
  std::string all;
  for (const auto& f : *finals) all += store.at(f);
  // Sorts single characters, so this compares how often each byte occurs, not the order. A chunk
  // lost or joined twice changes the counts; the next test looks at the order.
  std::sort(all.begin(), all.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
}

// A merge of several passes joins its groups in the order of the chunks.
TEST(CompoundNames, LaterPassesKeepTheChunkOrder) {
  std::map<std::string, std::string> store;
  std::mutex mu;
  MergePassOptions opts;
  opts.portion = 2;
  opts.merge_part = [&](const std::vector<ChunkId>& parts,
                        const std::string& key) -> Result<ChunkId> {
    std::lock_guard<std::mutex> lock(mu);
    std::string bytes;
    for (const ChunkId& p : parts) bytes += store.at(p.ChunkName);
    store[key] = bytes;
    return Chunk(key, static_cast<int64_t>(bytes.size()));
  };
  opts.remove_folder = [](const std::string&) { return Status::OK(); };
  std::vector<ChunkId> files;
  // With a portion of 2 an odd count cannot split into full pairs, so a group of uneven size has
  // to be handled as well.
  for (int i = 0; i < 23; ++i) {
    // The two-digit padding makes name order equal to number order; without it 10 would sort
    // before 2.
    const std::string key = fmt::format("cam/01/240305/10/2403051000{:02}.mp4", i);
    store[key] = fmt::format("[{}]", i);
    files.push_back(Chunk(key));
  }
  Result<Names> finals = MergeInPasses(files, "merged", ".mp4", opts);
  ASSERT_TRUE(finals.ok()) << finals.status().message();
  // Each compound holds a run of consecutive chunks; together, all of them.
  std::vector<int> seen;
  for (const std::string& f : *finals) {
    std::vector<int> run;
    const std::string& bytes = store.at(f);
    // Reads the numbers back from the joined text: "[4][5]" gives 4 and 5, as stoi stops at the
    // bracket. The ++i steps past the bracket just found, or find would return it forever.
    for (size_t i = 0; (i = bytes.find('[', i)) != std::string::npos; ++i) {
      run.push_back(std::stoi(bytes.substr(i + 1)));
    }
    for (size_t i = 1; i < run.size(); ++i) EXPECT_EQ(run[i], run[i - 1] + 1) << bytes;
    seen.insert(seen.end(), run.begin(), run.end());
  }
  // The order of the final names among themselves is not checked, only that together they hold 0
  // to 22 once each.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 23u);
  for (int i = 0; i < 23; ++i) EXPECT_EQ(seen[i], i);
}

// A stream that hands out at most `step` bytes per read.
class Trickle final : public ReadStream {
 public:
  Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // At the end of the data the remaining length is 0, so Read returns 0, which tells the reader
    // that the stream has ended.
    const size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(PartReader, CutsAStreamIntoPartsAndKnowsTheLast) {
  // Lists stream length, part size, bytes per read and the expected part sizes. An empty stream
  // still gives one empty part, while 8 bytes in parts of 4 give 4 and 4 with no empty part after
  // them. Small steps force several reads for one part.
  struct Case {
    size_t length, part, step;
    std::vector<size_t> parts;
  } cases[] = {
      {0, 4, 3, {0}},    {3, 4, 3, {3}},    {4, 4, 1, {4}},
      {5, 4, 2, {4, 1}}, {8, 4, 3, {4, 4}}, {9, 4, 100, {4, 4, 1}},
  };
  for (const Case& c : cases) {
    std::string data;
    for (size_t i = 0; i < c.length; ++i) data.push_back(static_cast<char>('a' + i % 26));
    Trickle t(data, c.step);
    PartReader r(t, c.part);
    std::vector<size_t> sizes;
    std::string joined;
    for (;;) {
      ASSERT_TRUE(r.Next().ok());
      sizes.push_back(r.part().size());
      Result<std::string> again = ReadAll(r.stream());  // the part as a stream
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, r.part());
      joined += r.part();
      // Checked only after the part has been used, since the last part carries data too.
      if (r.last()) break;
    }
    EXPECT_EQ(sizes, c.parts) << c.length << "/" << c.part;
    EXPECT_EQ(joined, data);
    EXPECT_EQ(r.total(), static_cast<int64_t>(c.length));
    // Once the last part is out, a further Next is an error and not another empty part.
    EXPECT_FALSE(r.Next().ok());
  }
}

TEST(StoreTimes, Rfc3339AndRfc1123) {
  constexpr int64_t k = 1709622489;  // 2024-03-05T07:08:09Z
  // An empty want means that the text must be refused. Offsets are taken off to reach UTC:
  // 08:08:09+01:00 is 07:08:09, and 06:38:09.5-00:30 is 07:08:09.5. Digits after the ninth of a
  // fraction are dropped, not rounded into an error.
  struct Case {
    const char* text;
    std::optional<Time> want;
  } rfc3339[] = {
      {"2024-03-05T07:08:09Z", Time::FromUnix(k)},
      {"2024-03-05T07:08:09.123Z", Time::FromUnix(k, 123000000)},
      {"2024-03-05t07:08:09.123456789123z", Time::FromUnix(k, 123456789)},
      {"2024-03-05T08:08:09+01:00", Time::FromUnix(k)},
      {"2024-03-05T06:38:09.5-00:30", Time::FromUnix(k, 500000000)},
      {"2024-03-05T07:08:09.123456", Time::FromUnix(k, 123456000)},  // Swift: no zone, UTC
      {"2024-03-05T07:08:09", Time::FromUnix(k)},
      {"2024-03-05 07:08:09Z", std::nullopt},
      {"2024-13-05T07:08:09Z", std::nullopt},
      {"2024-03-05T24:08:09Z", std::nullopt},
      {"2024-03-05T07:08:09.Z", std::nullopt},
      {"2024-03-05T07:08:09+0100", std::nullopt},
      {"+024-03-05T07:08:09Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : rfc3339) {
    std::optional<Time> got = ParseRfc3339(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // A mismatch in presence is already reported above; reading an empty optional here would be
    // undefined behaviour.
    if (got && c.want) {
      EXPECT_EQ(got->sec, c.want->sec) << c.text;
      EXPECT_EQ(got->nsec, c.want->nsec) << c.text;
    }
  }
  // This form is strict: two digits for the day, a known weekday and month, and GMT or UTC as the
  // zone, while +0000 is refused.
  Case rfc1123[] = {
      {"Tue, 05 Mar 2024 07:08:09 GMT", Time::FromUnix(k)},
      {"Tue, 05 Mar 2024 07:08:09 UTC", Time::FromUnix(k)},
      {"Tue, 05 Mar 2024 07:08:09 +0000", std::nullopt},
      {"Tue, 5 Mar 2024 07:08:09 GMT", std::nullopt},
      {"Xyz, 05 Mar 2024 07:08:09 GMT", std::nullopt},
      {"Tue, 05 Foo 2024 07:08:09 GMT", std::nullopt},
      {"Tue, 05 Mar 2024 07:61:09 GMT", std::nullopt},
  };
  for (const Case& c : rfc1123) {
    std::optional<Time> got = ParseRfc1123(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(got->sec, c.want->sec) << c.text;
    }
  }
}

}  // namespace
}  // namespace vesk
