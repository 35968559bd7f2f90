// S3Impl against moto's S3 server and Ceph's RADOS Gateway on loopback,
// cross-checked with boto3.

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "testing/s3_fixture.h"
#include "testing/store_io.h"
#include "testing/temp_dir.h"
#include "vesk/base/time.h"
#include "vesk/chunk/keys.h"

namespace vesk {
namespace {

Time At(int64_t y, int mo, int d, int h, int mi, int s) {
  return Time::FromUnix(FromCivil(y, mo, d, h, mi, s));
}

// CreateChunkPath makes the name, so tests can place objects without repeating the layout: cam,
// stream 1 and 2024-03-05 10:00:20 give cam/01/240305/10/240305100020.mp4.
std::string Key(const std::string& objid, int64_t stream, Time t) {
  ChunkId c;
  c.Objid = objid;
  c.StreamNum = stream;
  c.Time = t;
  c.Codec = "mp4";
  return CreateChunkPath(c);
}

Filter Window(const std::string& bucket, const std::string& objid, Time from, Time to) {
  Filter f;
  f.Objid = objid;
  f.BucketName = bucket;
  f.StreamNum = 1;
  f.TimeFrom = from;
  f.TimeTo = to;
  return f;
}

// The search goes on behind each match, so matches do not overlap: aa counts once in aaa. needle
// must not be empty, or pos would not move and the loop would not end.
int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t pos = 0; (pos = haystack.find(needle, pos)) != std::string::npos;
       pos += needle.size())
    ++n;
  return n;
}

using S3Impl_ = testing::S3ServerTest;
VESK_ON_S3_SERVERS(S3Impl_);

// The fixture made bucket_ with kFixtureBucketDays. Peek reads the rule back through another
// client, so the check does not rest on the code under test.
TEST_P(S3Impl_, CreateBucketSetsTheRuleOnceAndListBucketsSelectsTheProject) {
  auto rules = Peek("lifecycle " + bucket_);
  ASSERT_TRUE(rules.has_value());
  EXPECT_NE(rules->find("\"Days\": " + std::to_string(testing::kFixtureBucketDays)),
            std::string::npos)
      << *rules;
  EXPECT_NE(rules->find("\"ID\": \"" + bucket_ + "\""), std::string::npos) << *rules;
  EXPECT_NE(rules->find("\"Status\": \"Enabled\""), std::string::npos) << *rules;

  // Creating a bucket that exists succeeds and leaves its rule alone: the 9 days asked for here
  // must not take effect.
  ASSERT_TRUE(store_->CreateBucket(bucket_, "p", 9).ok());
  EXPECT_EQ(Peek("lifecycle " + bucket_), rules);

  const std::string project = testing::UniqueBucket("proj");
  ASSERT_TRUE(store_->CreateBucket(project + "-oska-7", "", 7).ok());
  auto names = store_->ListBuckets(project);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, Names{project + "-oska-7"});
}

TEST_P(S3Impl_, UploadsFilesWithoutCopyAndSharesObjectsWithAnotherClient) {
  testing::TempDir dir;
  std::string big(3 << 20, '\0');
  // The pattern begins 0, 16, 32, 49. Neighbouring bytes differ, and the zero at the start would
  // cut off a body handled as a C string at once.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  testing::WriteFile(dir.Sub("big"), big);
  auto file = FileReadStream::Open(dir.Sub("big"));
  ASSERT_TRUE(file.ok());
  ChunkId c;
  c.BucketName = bucket_;
  c.Objid = "cam";
  c.StreamNum = 1;
  c.Time = At(2024, 3, 5, 7, 8, 9);
  c.Codec = "mp4";
  // ChunkName is not set, so the key is made from the other fields and must be the one the
  // download below asks for.
  ASSERT_TRUE(store_->UploadChunk(c, **file).ok());
  EXPECT_EQ(fault_->sent().back().body_length, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(fault_->sent().back().body.empty());  // streamed from the file

  auto d = store_->DownloadChunk(bucket_, "cam/01/240305/07/240305070809.mp4");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->size, static_cast<int64_t>(big.size()));
  auto got = ReadAll(*d->stream);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == big);

  // Another client reads what we wrote, and we read what it wrote.
  ASSERT_TRUE(Peek("get " + bucket_ + " cam/01/240305/07/240305070809.mp4 " + dir.Sub("back")));
  EXPECT_TRUE(testing::ReadFile(dir.Sub("back")) == big);
  testing::WriteFile(dir.Sub("theirs"), "written by boto3");
  ASSERT_TRUE(Peek("put " + bucket_ + " their/key " + dir.Sub("theirs")));
  EXPECT_EQ(Get("their/key"), "written by boto3");
}

TEST_P(S3Impl_, MissingBucketOrKeyShowTheStoreErrorUnchanged) {
  auto d = store_->DownloadChunk(bucket_, "no/such/key");
  ASSERT_FALSE(d.ok());
  // Only the start is compared, because a request id, which the test cannot know, may follow the
  // 404.
  EXPECT_EQ(d.status().message().rfind(
                "NoSuchKey: The specified key does not exist. (status code: 404", 0),
            0u)
      << d.status().message();
  auto l = store_->ListObjects("vesk-no-such-bucket-at-all", "*", 0, 0);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.status().store_code(), "NoSuchBucket");
  EXPECT_EQ(l.status().http_status(), 404);
  EXPECT_EQ(store_->MoveObject("o", "a", "b"), ErrNotImplemented());
}

TEST_P(S3Impl_, ListChunksWalksWindowsWithATraceLineEach) {
  const Time t = At(2024, 3, 5, 0, 0, 0);
  for (auto [h, m, s] : {std::tuple{9, 59, 50}, {10, 0, 5}, {10, 0, 20}, {11, 0, 0}, {11, 0, 1}}) {
    ASSERT_TRUE(Put(Key("cam", 1, At(2024, 3, 5, h, m, s)), "x").ok());
  }
  // The chunk of 10:00:20 is expected although the range starts at 10:00:40: it is the last one to
  // begin before the start and may still be running then. 10:00:05 is followed by another chunk
  // before the start and drops out. 11:00:00 equals the upper end and counts; 11:00:01 is past it.
  auto names = store_->ListChunks(
      Window(bucket_, "cam", At(2024, 3, 5, 10, 0, 40), At(2024, 3, 5, 11, 0, 0)), 100);
  const std::string out = diag_.Take();
  ASSERT_TRUE(names.ok()) << names.status().message();
  EXPECT_EQ(*names,
            (Names{"cam/01/240305/10/240305100020.mp4", "cam/01/240305/11/240305110000.mp4"}));
  EXPECT_EQ(out,
            "2024-03-05 10:00:40 +0000 UTC   3600 :  cam/01/240305/10\n"
            "2024-03-05 11:00:00 +0000 UTC   3600 :  cam/01/240305/11\n");

  // A key that is no chunk name ends its window only.
  ASSERT_TRUE(Put("cam/01/240305/10/0bad", "x").ok());
  // 0bad sorts before 240305, so the listing of hour 10 meets it first and yields neither of the
  // two good chunks there. Hours 9 and 11 are unaffected and the call succeeds.
  names = store_->ListChunks(
      Window(bucket_, "cam", At(2024, 3, 5, 9, 0, 0), At(2024, 3, 5, 11, 30, 0)), 100);
  const std::string out2 = diag_.Take();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (Names{"cam/01/240305/09/240305095950.mp4", "cam/01/240305/11/240305110000.mp4",
                           "cam/01/240305/11/240305110001.mp4"}));
  EXPECT_NE(out2.find("   3600 :  cam/01/240305/10\nvidozev: invalid chunk name\n"),
            std::string::npos)
      << out2;
  EXPECT_EQ(Count(out2, "+0000 UTC"), 3);

  // Nothing to list: no request, no line.
  fault_->clear();
  // A limit of 0 and a range that ends before it starts both give an empty result without asking
  // the server.
  EXPECT_TRUE(store_->ListChunks(Window(bucket_, "cam", t, t), 0)->empty());
  EXPECT_TRUE(store_->ListChunks(Window(bucket_, "cam", At(2024, 3, 6, 0, 0, 0), t), 10)->empty());
  EXPECT_EQ(diag_.Take(), "");
  EXPECT_TRUE(fault_->sent().empty());
}

TEST_P(S3Impl_, BulkChunksPageDeleteInThousandsAndRmBatches) {
  // 1200 one-second chunks in one hour: two listing pages.
  std::vector<std::string> keys;
  // The chunks run from 10:00:00 to 10:19:59. Their names sort by time, so keys is already in
  // listing order and can be compared as it is.
  for (int i = 0; i < 1200; ++i) keys.push_back(Key("bulk", 1, At(2024, 3, 5, 10, i / 60, i % 60)));
  PutMany(keys);

  fault_->clear();
  auto names = store_->ListChunks(
      Window(bucket_, "bulk", At(2024, 3, 5, 8, 0, 0), At(2024, 3, 5, 11, 0, 0)), 32000);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, keys);
  // A page holds 1000 keys, so 1200 take two. Requests for the other hours in the range are sent
  // as well, hence the count by prefix.
  int hour10_pages = 0;
  for (const auto& s : fault_->sent())
    hour10_pages += s.query.find("prefix=bulk%2F01%2F240305%2F10") != std::string::npos;
  EXPECT_EQ(hour10_pages, 2);

  auto all = store_->ListObjects(bucket_, "bulk/01/*", 0, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1200u);
  // A bound of 0 means none. The hour on either side of now leaves room for a server clock that
  // differs a little.
  EXPECT_TRUE(store_->ListObjects(bucket_, "bulk/01/*", Time::Now().Unix() + 3600, 0)->empty());
  EXPECT_TRUE(store_->ListObjects(bucket_, "bulk/01/*", 0, Time::Now().Unix() - 3600)->empty());
  auto bad_mask = store_->ListObjects(bucket_, "bulk/01/2403{2,1}", 0, 0);
  EXPECT_FALSE(bad_mask.ok());
  EXPECT_TRUE(store_->ListObjects(bucket_, "nothing/here{2,1}", 0, 0).ok());  // no object, no test

  const Filter f = Window(bucket_, "bulk", At(2024, 3, 5, 10, 0, 0), At(2024, 3, 5, 10, 30, 0));
  // One call deletes at most 1000 chunks, earliest first, and returns their names, so a caller
  // repeats it until nothing comes back. Here the calls give 1000, 200 and none.
  auto first = store_->DeleteChunks(f);
  auto second = store_->DeleteChunks(f);
  fault_->clear();
  auto third = store_->DeleteChunks(f);
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ(*first, Names(keys.begin(), keys.begin() + 1000));
  EXPECT_EQ(*second, Names(keys.begin() + 1000, keys.end()));
  EXPECT_TRUE(third->empty());
  for (const auto& s : fault_->sent()) EXPECT_EQ(s.method, "GET");

  // These objects do not exist, and deleting a missing key is no error, so the test sees only the
  // batching: 2500 names go out as 1000, 1000 and 500.
  std::vector<ChunkId> many(2500);
  for (int i = 0; i < 2500; ++i)
    many[static_cast<size_t>(i)].ChunkName = "gone/" + std::to_string(i);
  fault_->clear();
  ASSERT_TRUE(store_->Rm(bucket_, many).ok());
  std::vector<int> batch_sizes;
  for (const auto& s : fault_->sent()) batch_sizes.push_back(Count(s.body, "<Key>"));
  std::sort(batch_sizes.begin(), batch_sizes.end());
  EXPECT_EQ(batch_sizes, (std::vector<int>{500, 1000, 1000}));
  fault_->clear();
  std::vector<ChunkId> none;
  ASSERT_TRUE(store_->Rm(bucket_, none).ok());
  EXPECT_TRUE(fault_->sent().empty());
}

TEST_P(S3Impl_, RmrfTrimsSlashesAndRefusesAnEmptyFolder) {
  for (const char* k : {"a/b/1", "a/b/c/2", "a/bx/3", "z/a/b/4", "top"})
    ASSERT_TRUE(Put(k, "x").ok());
  // Without their slashes all three are empty, and an empty prefix would match the whole bucket.
  for (const char* folder : {"", "/", "//"}) {
    Status s = store_->Rmrf(bucket_, folder);
    EXPECT_EQ(s.code(), StatusCode::kInvalidArgument) << folder;
    EXPECT_NE(s.message().find("refusing"), std::string::npos);
  }
  // The folder becomes a/b and takes a/b/1 and a/b/c/2 with it. a/bx/3 merely begins with the same
  // letters and z/a/b/4 has the folder further down, so both must stay.
  ASSERT_TRUE(store_->Rmrf(bucket_, "/a/b/").ok());
  auto left = store_->ListObjects(bucket_, "*", 0, 0);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, (Names{"a/bx/3", "top", "z/a/b/4"}));
}

// A life span is a real expiry: the RADOS Gateway's lifecycle processing,
// run now with a "day" of 10 s, removes what a one-day bucket holds and
// leaves the other buckets alone. moto never expires anything. A life span
// of 0 days gives a bucket without a rule (S3 refuses a rule of 0 days),
// which keeps its objects.
TEST(S3Lifespan, ObjectsExpireAfterTheirBucketsLifeSpan) {
  const testing::S3Server rgw = testing::Rgw();
  if (rgw.endpoint.empty()) GTEST_SKIP() << rgw.missing;
  constexpr int kDaySeconds = 10;
  auto store = testing::S3StoreOn(rgw);
  // The one-day bucket's name comes first in its lifecycle shard
  // (ProcessLifecycle says why).
  const std::string one_day = testing::UniqueBucket("0-lifespan-one");
  const std::string none = testing::UniqueBucket("1-lifespan-none");
  const std::string long_lived = testing::UniqueBucket("1-lifespan-long");
  ASSERT_TRUE(store->CreateBucket(one_day, "", 1).ok());
  ASSERT_TRUE(store->CreateBucket(long_lived, "", testing::kFixtureBucketDays).ok());
  Status zero = store->CreateBucket(none, "", 0);
  EXPECT_TRUE(zero.ok()) << zero.message();
  // Reading the lifecycle of a bucket without a rule fails, and that failure is the expected
  // result; the redirection keeps its error output out of the log.
  EXPECT_FALSE(testing::S3Peek(rgw, "lifecycle " + none + " 2>/dev/null").has_value());
  // The 2024 date is just part of the name: expiry goes by the object's age since its upload,
  // which is why the test has to wait.
  const std::string key = Key("cam", 1, At(2024, 3, 5, 10, 0, 0));
  for (const std::string& b : {one_day, none, long_lived}) {
    ASSERT_TRUE(testing::PutKey(*store, b, key, "expires?").ok()) << b;
  }

  // Processed once the object is older than a "day" (and the other two as
  // well, but they are not first in their shards, see ProcessLifecycle).
  std::this_thread::sleep_for(std::chrono::seconds(kDaySeconds + 2));
  auto failed = testing::ProcessLifecycle(rgw, kDaySeconds);
  ASSERT_FALSE(failed.has_value()) << *failed;
  auto d = store->DownloadChunk(one_day, key);
  ASSERT_FALSE(d.ok()) << "still there after lifecycle processing";
  EXPECT_EQ(d.status().store_code(), "NoSuchKey") << d.status().message();
  EXPECT_EQ(testing::GetKey(*store, none, key), "expires?");
  EXPECT_EQ(testing::GetKey(*store, long_lived, key), "expires?");
}

}  // namespace
}  // namespace vesk
