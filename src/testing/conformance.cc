/*
 * Checks that a store behind the common interface uploads, lists, deletes and merges as its
 * callers expect, with the same cases run for each target given as the test parameter. Before a
 * case, the fixture makes a store and a new bucket; the case then fills the bucket through the
 * store itself and compares what comes back. Where stores may rightly differ, the case asks the
 * store's capabilities or the target which outcome to expect, or skips.
 */
#include "testing/conformance.h"

#include <algorithm>
#include <set>

#include <gmock/gmock.h>

#include "testing/merge_data.h"
#include "testing/store_io.h"
#include "vesk/chunk/keys.h"

namespace vesk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

}  // namespace

// An object file in a static library is linked only when something refers to it, and its TEST_P
// cases register only if it is linked. A call to this function refers to the cases here and,
// through the four calls, to wherever those functions are defined.
bool ConformanceSuiteLinked() {
  return ConformanceThreadsLinked() && ConformanceNamesLinked() && ConformanceOutagesLinked() &&
         ConformanceErrorsLinked();
}

// A from of 0 means 1970 here, not an unset start: cases that want an open start overwrite
// TimeFrom with Time() afterwards.
Filter IfaceConformance::StreamFilterOf(const std::string& bucket, const std::string& objid,
                                        int64_t stream, int64_t from, int64_t to) {
  Filter f;
  f.Objid = objid;
  f.BucketName = bucket;
  f.StreamNum = stream;
  f.TimeFrom = Time::FromUnix(from);
  f.TimeTo = Time::FromUnix(to);
  return f;
}

Names IfaceConformance::Sorted(Names v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string IfaceConformance::Get(const std::string& key) { return GetKey(*store_, bucket_, key); }

// A skip or a failed assertion in here keeps the case's body from running, so the bodies can use
// the store and bucket without checking them. The bucket is new for each case, which lets cases
// count and compare whole listings.
void IfaceConformance::SetUp() {
  if (!target().make) GTEST_SKIP() << target().name << " is not reachable";
  store_ = target().make();
  ASSERT_NE(store_, nullptr);
  caps_ = store_->Capabilities();
  bucket_ = target().new_bucket();
  const Status made = store_->CreateBucket(bucket_, target().project, target().bucket_days);
  ASSERT_TRUE(made.ok()) << made.message();
}

// Leaves ChunkName empty, so the key comes from the other fields, and returns that key for later
// comparison. A failed upload is only recorded with EXPECT, because ASSERT needs a function that
// returns void; the case then goes on with a key that may not exist.
std::string IfaceConformance::PutChunk(const std::string& objid, int64_t stream, int64_t unix,
                                       const std::string& data) {
  ChunkId c;
  c.Objid = objid;
  c.BucketName = bucket_;
  c.StreamNum = stream;
  c.Time = Time::FromUnix(unix);
  c.Codec = "mp4";
  c.Size = static_cast<int64_t>(data.size());
  StringReadStream r(data);
  Status st = store_->UploadChunk(c, r);
  EXPECT_TRUE(st.ok()) << st.message();
  return CreateChunkPath(c);
}

// Stores under exactly the given key, with no object id, time or codec. ASSERT leaves only this
// helper, so the calling case still continues after a failed upload.
void IfaceConformance::PutObject(const std::string& key, const std::string& data) {
  ChunkId c;
  c.BucketName = bucket_;
  c.ChunkName = key;
  c.Size = static_cast<int64_t>(data.size());
  StringReadStream r(data);
  Status st = store_->UploadChunk(c, r);
  ASSERT_TRUE(st.ok()) << st.message();
}

TEST_P(IfaceConformance, UploadThenDownloadGivesTheSameBytes) {
  std::string data(200000, '\0');
  // i * 7 alone repeats every 256 bytes; the i / 251 term shifts the pattern, so a block repeated
  // or put in the wrong place shows up. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo
  // 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const std::string key = PutChunk("cam42", 1, kBase + 9, data);
  // kBase is 10:00:00 UTC on 5 March 2024, so 9 seconds later gives day 240305, hour folder 10 and
  // time 100009; the stream number is padded to two digits.
  EXPECT_EQ(key, "cam42/01/240305/10/240305100009.mp4");
  // An empty object under a free-form name with a space: it must be found, with size 0, and not
  // taken for an absent one.
  PutObject("free/form name.bin", "");

  for (const auto& [name, want] :
       {std::pair<std::string, std::string>{key, data}, {"free/form name.bin", ""}}) {
    Result<Download> d = store().DownloadChunk(bucket_, name);
    ASSERT_TRUE(d.ok()) << d.status().message();
    EXPECT_EQ(d->size, static_cast<int64_t>(want.size()));
    Result<std::string> got = ReadAll(*d->stream);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, want) << name;
  }
  // Uploading again replaces the object.
  PutChunk("cam42", 1, kBase + 9, "short");
  Result<Download> d = store().DownloadChunk(bucket_, key);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*ReadAll(*d->stream), "short");
}

TEST_P(IfaceConformance, ListChunksWalksTheWindowInTimeOrder) {
  // Stream 1 over two months, plus neighbours that must not show up.
  const std::vector<int64_t> times = {kBase - 40 * kDay, kBase - 3 * kDay + 5, kBase - 2,
                                      kBase + 20,        kBase + 3600,         kBase + 3601,
                                      kBase + 2 * kDay};
  std::vector<std::string> keys;
  // The times ascend, so indexes into keys are also in time order, and the cases below can name
  // their expected results by index.
  for (int64_t t : times) keys.push_back(PutChunk("cam42", 1, t));
  PutChunk("cam42", 10, kBase + 20);
  PutChunk("cam42", 0, kBase + 20);
  PutChunk("cam4", 1, kBase + 20);

  struct Case {
    const char* what;
    int64_t from, to;
    int max;
    std::vector<size_t> want;  // indexes into keys
  };
  // The end is inclusive: up to kBase + 3600 takes chunk 4 but not chunk 5, one second later. In
  // the first case the grace moves the start to kBase + 10, which keeps chunk 3 at kBase + 20. In
  // the second it would reach back to kBase - 20 and take chunk 2 at kBase - 2, but that chunk
  // lies in the 09 hour folder, before the first window.
  const std::vector<Case> cases = {
      {"hour steps; 30 s grace before the start", kBase + 40, kBase + 3600, 100, {3, 4}},
      {"the first window starts at the hour", kBase + 10, kBase + 3600, 100, {3, 4}},
      {"day steps", kBase - 3 * kDay, kBase + 3 * kDay, 100, {1, 2, 3, 4, 5, 6}},
      {"month steps", kBase - 60 * kDay, kBase + 3 * kDay, 100, {0, 1, 2, 3, 4, 5, 6}},
      {"limit", kBase - 60 * kDay, kBase + 3 * kDay, 3, {0, 1, 2}},
      {"no room", kBase - 60 * kDay, kBase + 3 * kDay, 0, {}},
      {"empty window", kBase + 100, kBase, 100, {}},
  };
  for (const Case& c : cases) {
    Result<Names> got = store().ListChunks(StreamFilter("cam42", 1, c.from, c.to), c.max);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    Names want;
    for (size_t i : c.want) want.push_back(Listed(keys[i]));
    // The names are compared unsorted, so the order of the listing is checked along with its
    // content.
    EXPECT_EQ(*got, want) << c.what;
  }

  // An unset start lists the whole stream in one step, up to TimeTo.
  Filter open = StreamFilter("cam42", 1, 0, kBase + 3600);
  open.TimeFrom = Time();
  Result<Names> got = store().ListChunks(open, 100);
  ASSERT_TRUE(got.ok()) << got.status().message();
  Names want;
  for (size_t i : {0, 1, 2, 3, 4}) want.push_back(Listed(keys[i]));
  EXPECT_EQ(*got, want);
}

TEST_P(IfaceConformance, DeleteChunksRemovesAtMostAThousandUpToTheEnd) {
  const int n = target().bulk_chunks;
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(PutChunk("cam7", 2, kBase + 2 * i));
  // The end falls exactly on the last chunk but one, so n - 1 chunks are due and one must survive.
  // With n = 1003, the first call removes 1000 and the second the other 2. Two calls cover at most
  // 2000, so the counts below hold for n from 2 to 2001.
  Filter f = StreamFilter("cam7", 2, 0, kBase + 2 * (n - 1) - 2);
  f.TimeFrom = Time();

  Result<Names> first = store().DeleteChunks(f);
  ASSERT_TRUE(first.ok()) << first.status().message();
  const size_t expect_first = std::min<size_t>(1000, static_cast<size_t>(n - 1));
  ASSERT_EQ(first->size(), expect_first);
  // A capped deletion must begin with the oldest chunk, not with an arbitrary thousand.
  EXPECT_EQ(Sorted(*first).front(), Listed(keys[0]));
  Result<Names> second = store().DeleteChunks(f);
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(first->size() + second->size(), static_cast<size_t>(n - 1));

  // The window now reaches past the last chunk, so the listing would show anything the deletions
  // left behind.
  f.TimeTo = Time::FromUnix(kBase + 2 * n);
  Result<Names> rest = store().ListChunks(f, 10000);
  ASSERT_TRUE(rest.ok());
  EXPECT_THAT(*rest, ElementsAre(Listed(keys.back())));
  // An object id without chunks is a success with no names, not an error.
  Result<Names> none = store().DeleteChunks(StreamFilter("nobody", 0, 0, kBase));
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_P(IfaceConformance, ListObjectsMatchesTheMaskAndTimeBounds) {
  const std::string a = PutChunk("cam42", 1, kBase);
  const std::string b = PutChunk("cam42", 1, kBase + kDay);
  PutChunk("cam42", 2, kBase);
  // Stores without mask listing get the plain prefix, as a star would be an ordinary character to
  // them.
  const std::string mask = caps().mask_listing ? "cam42/01/*" : "cam42/01/";
  Result<Names> got = store().ListObjects(bucket_, mask, 0, 0);
  ASSERT_TRUE(got.ok()) << got.status().message();
  Names files;
  for (const auto& n : *got) {
    // Other stores may list entries besides the chunks, so only .mp4 names are compared; the exact
    // count is checked for mask listing alone. The length test comes first because size() - 4
    // would wrap round for a shorter name and make compare throw.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".mp4") == 0) files.push_back(n);
  }
  EXPECT_EQ(Sorted(files), Sorted({Listed(a), Listed(b)}));
  if (caps().mask_listing) {
    EXPECT_EQ(got->size(), 2u);
  }

  // The bounds apply to when an object was stored, not to the time in its name, and 0 leaves a
  // bound open. The names here say March 2024, so an end one hour ago would match them if names
  // counted; the listing must be empty. The hour also absorbs clock differences between the test
  // and the server.
  const int64_t now = Time::Now().sec;
  Result<Names> future = store().ListObjects(bucket_, mask, now + 3600, 0);
  ASSERT_TRUE(future.ok());
  EXPECT_THAT(*future, IsEmpty());
  Result<Names> past = store().ListObjects(bucket_, mask, 0, now - 3600);
  ASSERT_TRUE(past.ok());
  EXPECT_THAT(*past, IsEmpty());
}

TEST_P(IfaceConformance, RmAndRmrfRemoveExactlyWhatTheyName) {
  const std::string a = PutChunk("cam1", 0, kBase);
  const std::string b = PutChunk("cam1", 0, kBase + 10);
  PutObject("keep/x/1.bin", "1");
  PutObject("drop/x/1.bin", "1");
  PutObject("drop/y/2.bin", "2");
  PutObject("dropped.bin", "3");

  // Only the key is filled in: Rm takes the bucket from its own argument.
  std::vector<ChunkId> rm(1);
  rm[0].ChunkName = a;
  ASSERT_TRUE(store().Rm(bucket_, rm).ok());
  EXPECT_FALSE(store().DownloadChunk(bucket_, a).ok());
  EXPECT_TRUE(store().DownloadChunk(bucket_, b).ok());

  // The slashes around the folder must not matter. dropped.bin shares the letters but lies outside
  // the folder, so matching on "drop" without a slash would wrongly remove it.
  Status st = store().Rmrf(bucket_, "/drop/");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(store().DownloadChunk(bucket_, "drop/x/1.bin").ok());
  EXPECT_FALSE(store().DownloadChunk(bucket_, "drop/y/2.bin").ok());
  EXPECT_TRUE(store().DownloadChunk(bucket_, "keep/x/1.bin").ok());
  EXPECT_TRUE(store().DownloadChunk(bucket_, "dropped.bin").ok());
}

TEST_P(IfaceConformance, BucketsAndUnsupportedOperations) {
  // SetUp has already created this bucket: creating it again must succeed.
  EXPECT_TRUE(store().CreateBucket(bucket_, target().project, target().bucket_days).ok());
  Result<Names> buckets = store().ListBuckets(target().project);
  ASSERT_TRUE(buckets.ok()) << buckets.status().message();
  EXPECT_NE(std::find(buckets->begin(), buckets->end(), bucket_), buckets->end());

  Status mv = store().MoveObject("cam42", bucket_, bucket_);
  EXPECT_EQ(mv.code(), StatusCode::kNotImplemented);
  EXPECT_EQ(mv.message(), "Not implemented");
  // A store that merges says how many chunks a compound joins; one that
  // does not refuses every merge.
  if (caps().merges) {
    EXPECT_GT(caps().merge_group, 0);
  } else {
    EXPECT_EQ(caps().merge_group, 0);
    Result<Names> m = store().MergeChunks(bucket_, "cam42/*", "merged", ".mp4");
    EXPECT_EQ(m.status().code(), StatusCode::kNotImplemented);
  }
}

TEST_P(IfaceConformance, ANameThatIsNoChunkKeyInAListing) {
  const std::string good = PutChunk("cam9", 3, kBase + 60);
  // The key sits in the stream's folder for 10:00 on that day, so the hour's listing meets it
  // although its last part holds no time.
  PutObject("cam9/03/240305/10/short", "?");
  Result<Names> got = store().ListChunks(StreamFilter("cam9", 3, kBase, kBase + 600), 10);
  // Stores may react in different ways, but each must keep to the one it declares. The two failing
  // kinds must give this exact text; for the third, success is all that is required.
  switch (caps().bad_chunk_name) {
    case BadChunkName::kFail:
    case BadChunkName::kPrintAndFail:
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), "vidozev: invalid chunk name");
      break;
    case BadChunkName::kPrintAndSkipWindow:
      ASSERT_TRUE(got.ok());
      break;
  }
}

TEST_P(IfaceConformance, RmrfRemovesOnlyWhatLiesBelowTheFolder) {
  // Keys that hold the folder's name elsewhere, and folders whose names are
  // pattern characters, must come out of each removal as they went in.
  const std::string chunk = PutChunk("0042", 1, 1709622489);  // 0042/01/240305/07/...
  const std::vector<std::string> keys = {"a/b/1",  "a/b/c/2",  "a/x/a/b/5", "ab/3",
                                         "a/bc/4", "a+b(1)/6", "a+b(1)x/7", "x/a+b(1)/8"};
  for (const auto& k : keys) PutObject(k, k);

  struct Case {
    const char* folder;
    std::set<std::string> gone;
  };
  // "01" is a folder only below 0042, so nothing goes. Read as a regular expression, "a+b(1)"
  // would match ab1 and not itself; a/bc/4 and a+b(1)x/7 catch a match that ignores the closing
  // slash, and a/x/a/b/5 one that is not tied to the start of the key. A folder that does not
  // exist is still a success.
  const std::vector<Case> cases = {
      {"01", {}},
      {"/a/b/", {"a/b/1", "a/b/c/2"}},
      {"a+b(1)", {"a+b(1)/6"}},
      {"missing", {}},
  };
  // Nothing is uploaded again between cases, so the removals add up, and every key is checked
  // after each one.
  std::set<std::string> removed;
  for (const Case& c : cases) {
    Status st = store().Rmrf(bucket_, c.folder);
    ASSERT_TRUE(st.ok()) << c.folder << ": " << st.message();
    removed.insert(c.gone.begin(), c.gone.end());
    for (const auto& k : keys) {
      EXPECT_EQ(store().DownloadChunk(bucket_, k).ok(), !removed.count(k))
          << "after Rmrf of '" << c.folder << "': " << k;
    }
    EXPECT_TRUE(store().DownloadChunk(bucket_, chunk).ok()) << c.folder;
  }
  if (caps().rmrf_needs_folder) {
    // None of these names a folder; taken as an empty prefix, they would match the whole bucket.
    for (const char* folder : {"", "/", "//"}) {
      EXPECT_FALSE(store().Rmrf(bucket_, folder).ok()) << "'" << folder << "'";
    }
    EXPECT_TRUE(store().DownloadChunk(bucket_, "x/a+b(1)/8").ok());
  }
}

TEST_P(IfaceConformance, RefusedDeletionsAreNeverReportedDone) {
  if (!target().make_refusing) GTEST_SKIP() << target().name << " cannot be made to refuse";
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(PutChunk("cam5", 0, kBase + 10 * i));
  const std::string refused = keys[1];
  if (target().refuse_on_server) {
    ASSERT_TRUE(target().refuse_on_server(bucket_, {refused}));
  }
  // The refusing store carries out the deletions, while the plain store() looks at the bucket, so
  // the result is not judged by the store under test.
  std::unique_ptr<Iface> refusing = target().make_refusing({refused});
  ASSERT_NE(refusing, nullptr);

  // The chunks lie at 0, 10, 20 and 30 seconds, so this window holds the first three, with the
  // refused one in the middle.
  Filter f = StreamFilter("cam5", 0, kBase, kBase + 25);
  Result<Names> deleted = refusing->DeleteChunks(f);
  // A store either reports just the names it did delete or fails the call and names the refused
  // key. In both kinds the refusal must not keep keys[0] from being deleted.
  if (caps().refused_keys != RefusedKeys::kPrintAndFail) {
    ASSERT_TRUE(deleted.ok()) << deleted.status().message();
    EXPECT_THAT(*deleted, ElementsAre(Listed(keys[0]), Listed(keys[2])));
  } else {
    ASSERT_FALSE(deleted.ok());
    EXPECT_THAT(deleted.status().message(), HasSubstr(refused));
  }
  EXPECT_TRUE(store().DownloadChunk(bucket_, refused).ok());
  EXPECT_FALSE(store().DownloadChunk(bucket_, keys[0]).ok());

  // Rm: the others go (an absent key counts as deleted), the refusal fails
  // the call and names the key.
  std::vector<ChunkId> rm(4);
  for (size_t i = 0; i < rm.size(); ++i) rm[i].ChunkName = keys[i];
  Status st = refusing->Rm(bucket_, rm);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr(refused));
  EXPECT_TRUE(store().DownloadChunk(bucket_, refused).ok());
  EXPECT_FALSE(store().DownloadChunk(bucket_, keys[3]).ok());

  // Gives Rmrf a chunk it can delete beside the refused one, so that the listing below shows it
  // went on despite the refusal.
  PutChunk("cam5", 0, kBase + 40);
  st = refusing->Rmrf(bucket_, "cam5");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr(refused));
  Result<Names> left = store().ListObjects(bucket_, "cam5/*", 0, 0);
  ASSERT_TRUE(left.ok());
  EXPECT_THAT(*left, ElementsAre(refused));
}

TEST_P(IfaceConformance, MergeOfTwoStreamsWithEqualTimesKeepsBoth) {
  const int n = caps().merge_group;
  // The case uploads 2 * n chunks one by one, hence the upper bound.
  if (!caps().merges || n <= 0 || n > 1000) {
    GTEST_SKIP() << target().name << ": merge groups too large for a quick case";
  }
  // Stream 00 fills the first group and stream 01 the second; their base
  // names, and so their digest names, are the same. Both groups become
  // intermediate objects that a second pass joins.
  for (int s = 0; s < 2; ++s) {
    // Each chunk's single byte is its stream number, so counting bytes in the merged result tells
    // whose chunks are there.
    for (int i = 0; i < n; ++i) PutChunk("cam", s, kBase + i, std::to_string(s));
  }
  Result<Names> merged = store().MergeChunks(bucket_, "cam/*", "merged", ".mp4");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  ASSERT_FALSE(merged->empty());
  std::string all;
  for (const auto& name : *merged) {
    Result<Download> d = store().DownloadChunk(bucket_, name);
    ASSERT_TRUE(d.ok()) << name << ": " << d.status().message();
    Result<std::string> bytes = ReadAll(*d->stream);
    ASSERT_TRUE(bytes.ok());
    all += *bytes;
  }
  // If the second intermediate object replaced the first, groups of 32 would give 64 ones and no
  // zeros: the total size would be right and only these counts wrong.
  EXPECT_EQ(std::count(all.begin(), all.end(), '0'), n);
  EXPECT_EQ(std::count(all.begin(), all.end(), '1'), n);
  EXPECT_EQ(all.size(), 2u * n);
}

// A merge of several passes (more groups than one compound joins) writes
// every compound from consecutive chunks in their order: a compound whose
// chunks jump in time is corrupted video.
TEST_P(IfaceConformance, MergesOfSeveralPassesKeepTheChunkOrder) {
  const int n = caps().merge_group;
  if (!caps().merges || n <= 0 || n > 100) {
    GTEST_SKIP() << target().name << ": merge groups too large for a quick case";
  }
  // Five groups and a part: at least three passes with groups of two or more.
  const int chunks = 5 * n + n / 2;
  // The brackets keep neighbouring numbers apart: without them chunks 1 and 2 would read like
  // chunk 12.
  for (int i = 0; i < chunks; ++i) PutChunk("cam", 1, kBase + i, "[" + std::to_string(i) + "]");
  Result<Names> merged = store().MergeChunks(bucket_, "cam/*", "merged", ".mp4");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  std::vector<int> seen;
  for (const auto& name : *merged) {
    Result<Download> d = store().DownloadChunk(bucket_, name);
    ASSERT_TRUE(d.ok()) << name << ": " << d.status().message();
    Result<std::string> bytes = ReadAll(*d->stream);
    ASSERT_TRUE(bytes.ok());
    std::vector<int> run;
    // The condition moves i to the next bracket and ++i steps past it, while stoi stops at the
    // closing one. "[7][8]" gives 7 at position 0, then 8 at position 3.
    for (size_t i = 0; (i = bytes->find('[', i)) != std::string::npos; ++i) {
      run.push_back(std::stoi(bytes->substr(i + 1)));
    }
    // Order is required within a compound only. The compounds may be returned in any order, which
    // is why seen is sorted before it is checked.
    for (size_t i = 1; i < run.size(); ++i) EXPECT_EQ(run[i], run[i - 1] + 1) << name;
    seen.insert(seen.end(), run.begin(), run.end());
  }
  std::sort(seen.begin(), seen.end());
  // Must stop the case on a mismatch, as the loop below indexes seen up to chunks. With the count
  // right, a lost or doubled chunk still breaks the sequence.
  ASSERT_EQ(seen.size(), static_cast<size_t>(chunks));
  for (int i = 0; i < chunks; ++i) EXPECT_EQ(seen[i], i);
}

// Chunks of every size in one compound, in name order: 4K cameras write
// chunks over 5 MiB beside short ones, and S3-style stores copy the large
// ones inside the service. Empty chunks add nothing and fail nothing.
TEST_P(IfaceConformance, AMergeKeepsTheNameOrderWhateverTheChunkSizes) {
  if (!caps().merges) GTEST_SKIP() << target().name << " does not merge";
  constexpr int64_t kMiB = 1 << 20;
  // One group on every store: fewer chunks than any store's group holds.
  const std::vector<int64_t> sizes = {0, 5 * kMiB + 5, 3000, 0, 4000, 5 * kMiB + 7, 10 * kMiB, 10,
                                      0, 5 * kMiB + 9, 0};
  std::string all;
  std::vector<std::string> keys;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string data = Bytes(static_cast<size_t>(sizes[i]), static_cast<char>('a' + i));
    keys.push_back(PutChunk("cam", 1, kBase + static_cast<int64_t>(i), data));
    // Collects the expected compound in upload order, which is also name order, since each chunk
    // is a second later than the one before.
    all += data;
  }
  // A group with no bytes at all must still give one compound, readable and of size 0.
  for (int i = 0; i < 3; ++i) PutChunk("void", 2, kBase + i, "");

  Result<Names> merged = store().MergeChunks(bucket_, "cam/*", "merged", ".mp4");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  ASSERT_EQ(merged->size(), 1u);
  Result<Download> d = store().DownloadChunk(bucket_, merged->front());
  ASSERT_TRUE(d.ok()) << merged->front() << ": " << d.status().message();
  EXPECT_EQ(d->size, static_cast<int64_t>(all.size()));
  Result<std::string> bytes = ReadAll(*d->stream);
  ASSERT_TRUE(bytes.ok()) << bytes.status().message();
  ASSERT_EQ(bytes->size(), all.size());
  // EXPECT_EQ would print both strings on a mismatch, over 25 MiB each.
  EXPECT_TRUE(*bytes == all) << "the compound is not the chunks in name order";

  Result<Names> empty = store().MergeChunks(bucket_, "void/*", "merged-void", ".mp4");
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  ASSERT_EQ(empty->size(), 1u);
  Result<Download> e = store().DownloadChunk(bucket_, empty->front());
  ASSERT_TRUE(e.ok()) << empty->front() << ": " << e.status().message();
  EXPECT_EQ(e->size, 0);
  EXPECT_EQ(*ReadAll(*e->stream), "");
  // Merging must leave its source chunks in place.
  for (const auto& k : keys) EXPECT_TRUE(store().DownloadChunk(bucket_, k).ok()) << k;
}

// A NUL byte ends a name for the system and for many libraries, so "a\0b"
// could be taken for "a" (or "b/a") by some layer: every operation that
// takes a name refuses it before the store is asked anything.
TEST_P(IfaceConformance, NamesWithANulByteAreRefused) {
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and hold just "a".
  const std::string nul("a\0b", 3);
  const std::string bucket_nul = bucket_ + std::string("\0x", 2);
  // These are the objects a shortened name would hit: "a\0b" cut at the NUL is "a", so a wrong
  // upload or removal would change something the end of the case looks at.
  PutObject("a", "kept");
  PutObject("b/a", "kept");
  const std::string mask = caps().mask_listing ? "*" : "";
  Result<Names> before = store().ListObjects(bucket_, mask, 0, 0);
  ASSERT_TRUE(before.ok()) << before.status().message();

  // Takes the id by value because UploadChunk wants a reference it may write to; the ids stay
  // unchanged for their cases.
  const auto upload = [&](ChunkId c) {
    StringReadStream r("overwritten");
    return store().UploadChunk(c, r);
  };
  ChunkId named;
  named.BucketName = bucket_;
  named.ChunkName = nul;
  ChunkId in_nul_bucket = named;
  in_nul_bucket.BucketName = bucket_nul;
  in_nul_bucket.ChunkName = "a";
  // Without a ChunkName the key is built from the fields, so a NUL can also enter through the
  // object id or the codec.
  ChunkId computed;
  computed.BucketName = bucket_;
  computed.Objid = nul;
  computed.Time = Time::FromUnix(kBase);
  computed.Codec = "mp4";
  ChunkId codec = computed;
  codec.Objid = "cam42";
  codec.Codec = std::string("mp4\0/../../a", 12);
  std::vector<ChunkId> rm(1), rm_in_bucket(1);
  rm[0].ChunkName = nul;
  rm_in_bucket[0].ChunkName = "a";
  const Filter by_objid = StreamFilter(nul, 0, kBase, kBase + 60);
  const Filter by_bucket = StreamFilterOf(bucket_nul, "a", 0, kBase, kBase + 60);

  // Each case puts the NUL in one argument and keeps the others free of it, so a refusal can come
  // only from that argument. The lambdas capture by reference and run while these locals are still
  // alive.
  const struct Case {
    const char* what;
    std::function<Status()> call;
  } cases[] = {
      {"upload by key", [&] { return upload(named); }},
      {"upload into bucket", [&] { return upload(in_nul_bucket); }},
      {"upload by object id", [&] { return upload(computed); }},
      {"upload by codec", [&] { return upload(codec); }},
      {"download", [&] { return store().DownloadChunk(bucket_, nul).status(); }},
      {"download from bucket", [&] { return store().DownloadChunk(bucket_nul, "a").status(); }},
      {"list chunks", [&] { return store().ListChunks(by_objid, 10).status(); }},
      {"list chunks of bucket", [&] { return store().ListChunks(by_bucket, 10).status(); }},
      {"delete chunks", [&] { return store().DeleteChunks(by_objid).status(); }},
      {"delete chunks of bucket", [&] { return store().DeleteChunks(by_bucket).status(); }},
      {"list objects", [&] { return store().ListObjects(bucket_, nul, 0, 0).status(); }},
      {"list objects of bucket",
       [&] { return store().ListObjects(bucket_nul, "", 0, 0).status(); }},
      {"rm", [&] { return store().Rm(bucket_, rm); }},
      {"rm in bucket", [&] { return store().Rm(bucket_nul, rm_in_bucket); }},
      {"rmrf", [&] { return store().Rmrf(bucket_, nul); }},
      {"rmrf of bucket", [&] { return store().Rmrf(bucket_nul, "b"); }},
      {"create bucket", [&] { return store().CreateBucket(bucket_nul, target().project, 1); }},
      {"merge from", [&] { return store().MergeChunks(bucket_, nul, "merged", "").status(); }},
      {"merge into", [&] { return store().MergeChunks(bucket_, "b/*", nul, "").status(); }},
      {"merge with suffix", [&] { return store().MergeChunks(bucket_, "b/*", "m", nul).status(); }},
  };
  for (const Case& c : cases) {
    // Stores that do not merge answer kNotImplemented, so those cases are picked out by their
    // label: a new merge case needs one that starts with "merge".
    const bool merge = std::string(c.what).rfind("merge", 0) == 0;
    if (merge && !caps().merges) continue;
    const Status st = c.call();
    EXPECT_EQ(st.code(), StatusCode::kInvalidArgument) << c.what << ": " << st.message();
    EXPECT_THAT(st.message(), HasSubstr("holds a NUL byte")) << c.what;
  }
  Result<Names> after = store().ListObjects(bucket_, mask, 0, 0);
  ASSERT_TRUE(after.ok()) << after.status().message();
  // Equal listings show that no name was added or removed. They would not show an overwritten
  // object, so the contents are read as well.
  EXPECT_EQ(Sorted(*after), Sorted(*before));
  for (const char* key : {"a", "b/a"}) {
    Result<Download> d = store().DownloadChunk(bucket_, key);
    ASSERT_TRUE(d.ok()) << key << ": " << d.status().message();
    Result<std::string> bytes = ReadAll(*d->stream);
    ASSERT_TRUE(bytes.ok()) << key;
    EXPECT_EQ(*bytes, "kept") << key;
  }
}

}  // namespace vesk::testing
