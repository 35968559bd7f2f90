// GCSImpl against the project's fake Cloud Storage server
// (scripts/servers/gcs.sh): the Iface conformance suite, and what is the
// store's own: bucket creation, batch deletions, compose merges, paging,
// retries and failures.

#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/conformance.h"
#include "testing/gcs_fixture.h"
#include "testing/map_env.h"
#include "testing/moto.h"
#include "vesk/chunk/keys.h"
#include "vesk/new.h"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using testing::FakeGcsTest;
using testing::GcsEndpoint;
using testing::GcsEnv;
using testing::GcsLog;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MapEnv;
using testing::SetGcsFaults;

// Chunk times in these tests are offsets from this fixed instant, so the keys and time ranges are
// the same on each run.
constexpr int64_t kBase = 1709632800;  // 2024-03-05T10:00:00Z

// Builds the key with the library's own CreateChunkPath, so the stored names have the form that
// listings and deletions by Filter look for. The paging test relies on stream 1 of "cam" landing
// under "cam/01/".
std::string ChunkKey(const std::string& objid, int64_t stream, int64_t unix) {
  ChunkId c;
  c.Objid = objid;
  c.StreamNum = stream;
  c.Time = Time::FromUnix(unix);
  c.Codec = "mp4";
  return CreateChunkPath(c);
}

// Sets no TimeFrom, so the range is bounded by the caller only at its upper end. The deletion
// tests use it like that; the paging test adds a lower bound itself.
Filter UpTo(const std::string& bucket, const std::string& objid, int64_t stream, int64_t to) {
  Filter f;
  f.Objid = objid;
  f.BucketName = bucket;
  f.StreamNum = stream;
  f.TimeTo = Time::FromUnix(to);
  return f;
}

// Dereferences GcsEndpoint() unchecked, so it may be called only when an endpoint is set.
// GcsTarget keeps to this by returning before it installs the callbacks that lead here. A store
// that can't be made comes back as nullptr, without the status.
std::unique_ptr<Iface> NewFakeStore(int windows = kDefaultListWindows) {
  StoreOptions o;
  o.retry = testing::QuickGcsRetries();
  o.list_windows = windows;
  auto s = newGCSImpl(MapEnv(GcsEnv(*GcsEndpoint())), o);
  return s.ok() ? std::unique_ptr<Iface>(std::move(*s)) : nullptr;
}

// The bucket the suite's current test made (each test runs in a process of
// its own).
std::string& LastBucket() {
  // Written by the target's new_bucket and read by its make_refusing, which have no other way to
  // share the name. new_bucket therefore has to run first, or the refusals are not scoped to the
  // bucket under test.
  static std::string b;
  return b;
}

// Without an endpoint the target carries just its name and no callbacks are installed. Otherwise
// each callback captures the window count by value, so it stays valid after this function returns.
testing::ConformanceTarget GcsTarget(int windows) {
  testing::ConformanceTarget t;
  t.name = "gcs";
  if (!GcsEndpoint()) return t;
  t.make = [windows] { return NewFakeStore(windows); };
  // The assignment stores the name for make_refusing and yields it as the result in one step.
  t.new_bucket = [] { return LastBucket() = testing::UniqueBucket("vesk-conf-oska"); };
  t.project = "vesk-conf";
  t.server_authority = testing::AuthorityOf(*GcsEndpoint());
  // Reaches the endpoint under another authority and through the caller's transport, while retries
  // and windows stay as in NewFakeStore. That lets a test put something of its own between the
  // store and the server.
  t.make_at = [windows](const std::string& authority,
                        std::shared_ptr<http::Transport> transport) -> std::unique_ptr<Iface> {
    StoreOptions o;
    o.transport = std::move(transport);
    o.retry = testing::QuickGcsRetries();
    o.list_windows = windows;
    auto s = newGCSImpl(MapEnv(GcsEnv(testing::WithAuthority(*GcsEndpoint(), authority))), o);
    return s.ok() ? std::unique_ptr<Iface>(std::move(*s)) : nullptr;
  };
  t.make_refusing = [windows](const std::set<std::string>& refused) {
    // The refusals are set on the server, not in the store, and are scoped to the current bucket.
    SetGcsFaults(*GcsEndpoint(), {{"scope", LastBucket()}, {"refuse_delete", refused}});
    return NewFakeStore(windows);
  };
  return t;
}

VESK_CONFORMANCE_SUITE_WINDOWS(Gcs, GcsTarget);

// Making a store needs no server: the test starts none at the good address and still expects
// success. The host setting is checked while the store is made, so a bad value shows up here and
// not at the first request.
TEST(GcsNew, NewMakesTheStoreAndRefusesABadEmulatorHost) {
  Result<std::unique_ptr<Iface>> ok =
      New(MapEnv({{"STORAGE_MEDIA_TYPE", "gce.gcs"}, {"STORAGE_EMULATOR_HOST", "127.0.0.1:9"}}));
  EXPECT_TRUE(ok.ok()) << ok.status().message();
  // A scheme that is not HTTP, a scheme with no host after it, and a host with a space in it.
  for (const char* bad : {"ftp://x:1", "http://", "a b:1"}) {
    Result<std::unique_ptr<Iface>> r =
        New(MapEnv({{"STORAGE_MEDIA_TYPE", "gce.gcs"}, {"STORAGE_EMULATOR_HOST", bad}}));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.status().message(), HasSubstr("STORAGE_EMULATOR_HOST")) << bad;
  }
}

TEST_F(FakeGcsTest, CreateBucketSendsLocationAndLifeSpanOnceAndNeedsARegion) {
  // The test has created nothing yet, so the single insert in the log comes from the fixture's own
  // setup of bucket_. Its life span appears as the age of 3 in the lifecycle rule.
  const std::vector<nlohmann::json> inserts = Logged("buckets.insert");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0]["body"],
            nlohmann::json::parse(R"({"name":")" + bucket_ +
                                  R"(","location":"us-test1","lifecycle":{"rule":[{"action":)"
                                  R"({"type":"Delete"},"condition":{"age":3}}]}})"));

  // On the first page of the project's listing: no insert, whatever the
  // life span.
  ASSERT_TRUE(store_->CreateBucket(bucket_, "vesk-test", 9).ok());
  EXPECT_EQ(Logged("buckets.insert").size(), 1u);

  // Without K8S_REGION nothing is sent at all; set but empty counts as set.
  std::map<std::string, std::string> vars = GcsEnv(endpoint_);
  // Erasing the variable and setting it to an empty value are different cases: this one must fail,
  // while the empty region further down must succeed.
  vars.erase("K8S_REGION");
  StoreOptions o;
  o.transport = fault_;
  auto bare = newGCSImpl(MapEnv(vars), o);
  ASSERT_TRUE(bare.ok());
  // Forgets what the transport recorded before, so that sent() below speaks for this one
  // CreateBucket call.
  fault_->clear();
  Status st = (*bare)->CreateBucket(testing::UniqueBucket("never"), "vesk-test", 1);
  EXPECT_EQ(st.message(), "Environment variable 'K8S_REGION' did not set");
  EXPECT_THAT(fault_->sent(), IsEmpty());
  auto empty_region = NewStore({{"K8S_REGION", ""}});
  // This bucket is made under "vesk-test" and then requested again for "other-project" below, so
  // the conflict depends on this creation having succeeded.
  const std::string other = testing::UniqueBucket("empty");
  EXPECT_TRUE(empty_region->CreateBucket(other, "vesk-test", 0).ok());

  // A name taken in another project: the insert's conflict is the answer.
  st = store_->CreateBucket(other, "other-project", 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.http_status(), 409);
  EXPECT_THAT(st.message(), HasSubstr("googleapi: Error 409"));
}

TEST_F(FakeGcsTest, ListBucketsReadsEveryPageOfTheProjectPrefix) {
  // Takes at most eight characters of a unique name, from the third on, so that the project has
  // buckets and log entries of its own and the exact comparisons below hold on a shared server.
  const std::string project = "pg" + testing::UniqueBucket("p").substr(2, 8);
  SetGcsFaults(endpoint_, {{"scope", project}, {"bucket_page", 2}});
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    want.push_back(fmt::format("{}-oska-{}", project, i));
    ASSERT_TRUE(store_->CreateBucket(want.back(), project, 1).ok());
  }
  // Starts with the project's name but lacks the "-oska" part, so it must be missing from the
  // result.
  ASSERT_TRUE(store_->CreateBucket(project + "-other", project, 1).ok());
  Result<Names> got = store_->ListBuckets(project);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, want);
  int pages = 0;
  for (const auto& e : GcsLog(endpoint_, project)) {
    // Counts just the listings whose query mentions "oska", so that other bucket listings in the
    // project's log don't add to the number of pages.
    if (e["op"] == "buckets.list" &&
        e["query"].get<std::string>().find("oska") != std::string::npos) {
      ++pages;
    }
  }
  // Five matching buckets at two a page make pages of 2, 2 and 1.
  EXPECT_EQ(pages, 3);
}

TEST_F(FakeGcsTest, ListingsFollowPageTokensAndStopAtTheLimitMidPage) {
  // With pages of 7, the 30 keys take five pages (7, 7, 7, 7, 2), and a limit of 10 is reached at
  // the third key of the second page.
  SetGcsFaults(endpoint_, {{"scope", bucket_}, {"object_page", 7}});
  std::vector<std::string> keys;
  // The keys are ten seconds apart, so the last is at kBase + 290, well inside the filter's end at
  // kBase + 3000.
  for (int i = 0; i < 30; ++i) keys.push_back(ChunkKey("cam", 1, kBase + 10 * i));
  PutMany(keys);
  Filter f = UpTo(bucket_, "cam", 1, kBase + 3000);
  f.TimeFrom = Time::FromUnix(kBase);
  Result<Names> all = store_->ListChunks(f, 1000);
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(*all, keys);
  Result<Names> some = store_->ListChunks(f, 10);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, std::vector<std::string>(keys.begin(), keys.begin() + 10));
  // With 0 for both trailing arguments the mask returns all 30 names, so paging is followed here
  // too and no limit cuts it short.
  Result<Names> masked = store_->ListObjects(bucket_, "cam/01/*", 0, 0);
  ASSERT_TRUE(masked.ok());
  EXPECT_EQ(masked->size(), 30u);
}

TEST_F(FakeGcsTest, DeleteChunksSendsBatchesOfAHundredCalls) {
  std::vector<std::string> keys;
  // Two seconds apart, the last of the 1500 chunks is at kBase + 2998. The filter covers them all,
  // so what stops the first call is the store's own limit of 1000 names.
  for (int i = 0; i < 1500; ++i) keys.push_back(ChunkKey("cam", 2, kBase + 2 * i));
  PutMany(keys);
  const Filter f = UpTo(bucket_, "cam", 2, kBase + 10000);

  Result<Names> first = store_->DeleteChunks(f);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(*first, std::vector<std::string>(keys.begin(), keys.begin() + 1000));
  std::vector<nlohmann::json> batches = Logged("batch");
  ASSERT_EQ(batches.size(), 10u);
  for (const auto& b : batches) EXPECT_EQ(b["calls"], 100);

  Result<Names> second = store_->DeleteChunks(f);
  ASSERT_TRUE(second.ok()) << second.status().message();
  // The second call uses the same filter and gets the other 500, since the first 1000 are gone. A
  // caller with more than 1000 chunks has to repeat the call until the result is empty.
  EXPECT_EQ(*second, std::vector<std::string>(keys.begin() + 1000, keys.end()));
  // The log adds up over the whole test: ten batches from the first call and five from the second.
  EXPECT_EQ(Logged("batch").size(), 15u);

  // Nothing left: no batch at all.
  Result<Names> none = store_->DeleteChunks(f);
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(Logged("batch").size(), 15u);
}

TEST_F(FakeGcsTest, MergeComposesGroupsOfThirtyTwoThroughTheTemporaryFolder) {
  std::vector<std::string> keys;
  std::string all;
  for (int i = 0; i < 70; ++i) {
    // The number is padded to three digits so that the order by name is the order by number.
    // Unpadded, "10.ts" would sort before "2.ts" and the merged text would differ.
    keys.push_back(fmt::format("src/{:03}.ts", i));
    // Each source holds its own number in brackets, so a lost, doubled or misplaced part changes
    // the merged text.
    all += fmt::format("<{}>", i);
  }
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(Put(keys[i], fmt::format("<{}>", i)).ok());

  Result<Names> merged = store_->MergeChunks(bucket_, "src/*", "out", ".mp4");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_TRUE(merged->front().starts_with("out/"));
  EXPECT_EQ(Get(merged->front()), all);

  std::set<std::string> tmp_folders;
  for (const auto& e : GcsLog(endpoint_, bucket_)) {
    if (e["op"] != "objects.compose") continue;
    const std::string target = e["object"];
    // Compositions that don't write to "out/" are the intermediate ones. Cutting the target at its
    // last slash leaves the folder, and the set shows whether they share one.
    if (!target.starts_with("out/")) tmp_folders.insert(target.substr(0, target.rfind('/')));
  }
  // Three compounds in one temporary folder, then the final one; the
  // temporary objects are gone, the sources stay.
  std::multiset<int> counts;
  for (const auto& e : Logged("compose.sources")) counts.insert(e["count"].get<int>());
  // 70 sources split into 32, 32 and 6, and the last composition joins those three results. A
  // multiset is compared because the order of the calls is not part of the check.
  EXPECT_EQ(counts, std::multiset<int>({3, 6, 32, 32}));
  ASSERT_EQ(tmp_folders.size(), 1u);
  Result<Names> left = store_->ListObjects(bucket_, *tmp_folders.begin() + "/*", 0, 0);
  ASSERT_TRUE(left.ok());
  EXPECT_THAT(*left, IsEmpty());
  Result<Names> src = store_->ListObjects(bucket_, "src/*", 0, 0);
  ASSERT_TRUE(src.ok());
  EXPECT_EQ(src->size(), 70u);

  // An empty folder: nothing composed, nothing made.
  Result<Names> none = store_->MergeChunks(bucket_, "nothing/*", "out", ".mp4");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(Logged("objects.compose").size(), 4u);
}

TEST_F(FakeGcsTest, RmFailsNamingRefusalsButNotAbsentObjects) {
  ASSERT_TRUE(Put("a/1", "1").ok());
  ASSERT_TRUE(Put("a/2", "2").ok());
  // One deletion succeeds, one is refused and one finds no object. Just the refusal may appear in
  // the error.
  SetGcsFaults(endpoint_, {{"scope", bucket_}, {"refuse_delete", {"a/2"}}});
  std::vector<ChunkId> rm(3);
  rm[0].ChunkName = "a/1";
  rm[1].ChunkName = "a/2";
  rm[2].ChunkName = "a/absent";
  Status st = store_->Rm(bucket_, rm);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "error deleting object a/2: googleapi: Error 403: Access denied to " +
                              bucket_ + "/a/2., forbidden");
  EXPECT_EQ(st.store_code(), "forbidden");
  EXPECT_EQ(Get("a/2"), "2");
  // The refusal of a/2 does not undo or prevent the deletion of a/1, so a failed Rm can leave part
  // of the list deleted. For a missing object Get returns the failure's text, hence the search for
  // 404.
  EXPECT_THAT(Get("a/1"), HasSubstr("404"));
}

TEST_F(FakeGcsTest, CallsOfABatchThatMayWorkLaterAreSentAgain) {
  for (const char* k : {"r/1", "r/2", "r/3"}) ASSERT_TRUE(Put(k, "x").ok());
  // Two of the three deletions get a 503 inside a batch that itself succeeds. The second batch
  // must hold just those two, so the expected sizes are 3 and then 2.
  SetGcsFaults(endpoint_, {{"scope", bucket_},
                           {"fail", {{"method", "DELETE"}, {"status", 503}, {"count", 2}}}});
  std::vector<ChunkId> rm(3);
  rm[0].ChunkName = "r/1";
  rm[1].ChunkName = "r/2";
  rm[2].ChunkName = "r/3";
  Status st = store_->Rm(bucket_, rm);
  ASSERT_TRUE(st.ok()) << st.message();
  const std::vector<nlohmann::json> batches = Logged("batch");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]["calls"], 3);
  EXPECT_EQ(batches[1]["calls"], 2);
  Result<Names> left = store_->ListObjects(bucket_, "r/*", 0, 0);
  ASSERT_TRUE(left.ok());
  EXPECT_THAT(*left, IsEmpty());

  // Still failing after the last attempt: a refusal, named.
  ASSERT_TRUE(Put("r/4", "x").ok());
  // Nine failures outlast the attempts of the store's retry settings, so the last 429 reaches the
  // caller.
  SetGcsFaults(endpoint_, {{"scope", bucket_},
                           {"fail", {{"method", "DELETE"}, {"status", 429}, {"count", 9}}}});
  rm.assign(1, ChunkId());
  rm[0].ChunkName = "r/4";
  st = store_->Rm(bucket_, rm);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(),
            "error deleting object r/4: googleapi: Error 429: injected failure, backendError");
  EXPECT_EQ(Get("r/4"), "x");
}

TEST_F(FakeGcsTest, FailedBatchesFailTheDeletion) {
  ASSERT_TRUE(Put(ChunkKey("cam", 0, kBase), "x").ok());
  const Filter f = UpTo(bucket_, "cam", 0, kBase + 10);
  struct Case {
    const char* fault;
    const char* text;
  };
  // These three spoil the batch answer as a whole, so DeleteChunks returns an error and no list of
  // names. The messages are compared in full, so their wording is part of what is tested.
  for (const Case& c : std::vector<Case>{
           {"not_multipart", "BatchApi: Invalid Content Type returned application/json"},
           {"status_500", "googleapi: Error 500: Backend Error, backendError"},
           {"missing_part", "Unable to parse multipart response(0): EOF"},
       }) {
    SetGcsFaults(endpoint_, {{"scope", bucket_}, {"batch", c.fault}});
    Result<Names> got = store_->DeleteChunks(f);
    ASSERT_FALSE(got.ok()) << c.fault;
    EXPECT_EQ(got.status().message(), c.text) << c.fault;
  }
  // An unreadable answer to one call: that object is not reported deleted.
  SetGcsFaults(endpoint_, {{"scope", bucket_}, {"batch", "bad_subresponse"}});
  // Unlike the cases above, the call succeeds with an empty list. Callers therefore have to go by
  // the returned names, not by the status, to know what was deleted.
  Result<Names> got = store_->DeleteChunks(f);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_THAT(*got, IsEmpty());
}

TEST_F(FakeGcsTest, OnlyCallsSafeToRepeatAreRetried) {
  SetGcsFaults(endpoint_,
               {{"scope", bucket_}, {"fail", {{"method", "GET"}, {"status", 503}, {"count", 2}}}});
  // Two 503 answers are followed by success, so the listing was repeated without the caller seeing
  // the failures.
  ASSERT_TRUE(store_->ListObjects(bucket_, "x/*", 0, 0).ok());
  SetGcsFaults(endpoint_, {{"scope", bucket_},
                           {"fail", {{"method", "UPLOAD"}, {"status", 503}, {"count", 1}}}});
  // One repeat would have succeeded, because the server fails just one upload. The error reaching
  // the caller and the single logged insert show that none was made.
  Status st = Put("u/1", "data");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.http_status(), 503);
  EXPECT_EQ(Logged("objects.insert").size(), 1u);
  // A batch of deletions is safe to send again.
  ASSERT_TRUE(Put("u/1", "data").ok());
  SetGcsFaults(endpoint_, {{"scope", bucket_},
                           {"fail", {{"method", "BATCH"}, {"status", 503}, {"count", 1}}}});
  std::vector<ChunkId> rm(1);
  rm[0].ChunkName = "u/1";
  st = store_->Rm(bucket_, rm);
  EXPECT_TRUE(st.ok()) << st.message();
  // Here the whole batch request fails once, not a call inside it, so the log shows the failed
  // batch and its repeat.
  EXPECT_EQ(Logged("batch").size(), 2u);
}

}  // namespace
}  // namespace vesk
