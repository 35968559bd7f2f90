// MergeChunks of S3Impl: in an S3 held in memory (for counts, failures and
// sizes a real server makes slow), and on moto and the RADOS Gateway,
// cross-checked with boto3.

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_s3.h"
#include "testing/merge_data.h"
#include "testing/s3_fixture.h"
#include "testing/temp_dir.h"
#include "vesk/chunk/grouping.h"

namespace vesk {
namespace {

using testing::FakeReply;
using testing::FakeS3;
using testing::FakeTransport;
using testing::RecordedRequest;

constexpr size_t kLarge = 5242881;  // one byte over the 5 MiB part minimum

using testing::Bytes;
using testing::CompoundName;

class S3MergeFake : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = std::make_shared<FakeTransport>(fake_.handler());
    store_ =
        std::make_unique<S3Impl>(testing::NewFakeS3Client(transport_, testing::QuickS3Retries()));
    ASSERT_TRUE(store_->CreateBucket("b", "", 1).ok());
  }
  void Put(const std::string& key, std::string data) { fake_.Put("b", key, std::move(data)); }
  // Objects of the bucket under prefix.
  std::map<std::string, std::string> Under(const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : fake_.Objects("b")) {
      if (k.rfind(prefix, 0) == 0) out[k] = v;
    }
    return out;
  }

  // Members are destroyed in reverse order: the store goes first, then the transport, and the fake
  // that answers their requests goes last.
  FakeS3 fake_;
  std::shared_ptr<FakeTransport> transport_;
  std::unique_ptr<S3Impl> store_;
};

TEST_F(S3MergeFake, GroupsOfSmallLargeMixedAndSingleChunks) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> sources;  // key, bytes (in name order)
    std::string merged;                                        // expected bytes
    int copies, uploads, downloads;
  };
  const std::string s1 = Bytes(100, 'a'), s2 = Bytes(3000, 'b'), s3 = Bytes(5242880, 'c');
  const std::string l1 = Bytes(kLarge, 'd'), l2 = Bytes(kLarge + 7, 'e'),
                    l3 = Bytes(3 * kLarge, 'f');
  const Case cases[] = {
      {"small",
       {{"small/1.mp4", s1}, {"small/2.mp4", s2}, {"small/3.mp4", s3}},
       s1 + s2 + s3,
       0,
       1,
       3},
      {"large", {{"large/1.mp4", l1}, {"large/2.mp4", l2}}, l1 + l2, 2, 0, 0},
      // l1 after s2 is too short to leave a part of 5 MiB after a head: it
      // goes up with the small chunks.
      {"mixed",
       {{"mixed/1.mp4", l2}, {"mixed/2.mp4", s2}, {"mixed/3.mp4", l1}, {"mixed/4.mp4", s1}},
       l2 + s2 + l1 + s1,
       1,
       1,
       3},
      // The head of l3 tops s2 up to 5 MiB; the rest of it is a ranged copy.
      {"head", {{"head/1.mp4", s2}, {"head/2.mp4", l3}, {"head/3.mp4", s1}}, s2 + l3 + s1, 1, 2, 3},
      {"one", {{"one/1.mp4", s2}}, s2, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.sources) {
      Put(k, v);
      keys.push_back(k);
    }
    auto before = fake_.Counts();
    auto got = store_->MergeChunks("b", c.name + "/*", "dst/" + c.name, ".mp4");
    ASSERT_TRUE(got.ok()) << got.status().message();
    const std::string key = "dst/" + c.name + "/" + CompoundName(keys) + ".mp4";
    EXPECT_EQ(*got, Names{key});
    auto after = fake_.Counts();
    EXPECT_EQ(after["UploadPartCopy"] - before["UploadPartCopy"], c.copies);
    EXPECT_EQ(after["UploadPart"] - before["UploadPart"], c.uploads);
    EXPECT_EQ(after["GetObject"] - before["GetObject"], c.downloads);
    const auto objects = fake_.Objects("b");
    ASSERT_TRUE(objects.count(key));
    EXPECT_TRUE(objects.at(key) == c.merged);
    for (const auto& [k, v] : c.sources) EXPECT_TRUE(objects.at(k) == v);  // sources untouched
    EXPECT_TRUE(Under("tmp/").empty());
    EXPECT_EQ(fake_.OpenUploads(), 0u);
  }

  transport_->clear();
  auto none = store_->MergeChunks("b", "nothing/*", "dst", ".mp4");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  for (const auto& r : transport_->requests()) EXPECT_EQ(r.request.method, "GET");
}

TEST_F(S3MergeFake, AFailedPartCopyLeavesNoObjectAndNoOpenUpload) {
  for (int i = 0; i < 3; ++i)
    Put("src/" + std::to_string(i) + ".mp4", Bytes(kLarge, static_cast<char>(i)));
  Put("src/small.mp4", "tail");
  // Atomic because part copies may run on several threads at once.
  std::atomic<int> copies{0};
  fake_.set_fault([&](const std::string& op, const RecordedRequest&) -> std::optional<FakeReply> {
    // The count rises only for part copies, thanks to the short circuit, and only the second one
    // fails. An empty optional leaves the answer to the fake. A repeated copy would get a later
    // number and succeed, so the merge fails only because a 403 is not retried.
    if (op != "UploadPartCopy" || ++copies != 2) return std::nullopt;
    FakeReply r;
    r.status = 403;
    r.body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
    return r;
  });
  auto got = store_->MergeChunks("b", "src/*", "dst", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "AccessDenied: Access Denied (status code: 403)");
  EXPECT_TRUE(Under("dst/").empty());
  EXPECT_TRUE(Under("tmp/").empty());
  EXPECT_EQ(fake_.OpenUploads(), 0u);
  EXPECT_EQ(fake_.Counts()["AbortMultipartUpload"], 1);
  EXPECT_EQ(Under("src/").size(), 4u);
}

// 20000 chunks: the first pass writes two intermediate objects of 10000
// chunks each, the second joins them; the intermediates are gone after.
TEST_F(S3MergeFake, TwoPassesThroughATemporaryFolder) {
  std::string all;
  for (int i = 0; i < 20000; ++i) {
    char key[32];
    // Padding to five digits makes name order equal number order: without it "10" would sort
    // before "2".
    std::snprintf(key, sizeof key, "many/%05d", i);
    std::string data = std::to_string(i) + ",";
    Put(key, data);
  }
  auto got = store_->MergeChunks("b", "many/*", "final", ".bin");
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().rfind("final/", 0), 0u);
  const auto counts = fake_.Counts();
  // One multipart upload for each of the two intermediates and one for the final object.
  EXPECT_EQ(counts.at("CreateMultipartUpload"), 3);
  EXPECT_EQ(counts.at("CompleteMultipartUpload"), 3);
  // The intermediates hold 48890 and 60000 bytes, far below 5 MiB, so the second pass downloads
  // them instead of copying them: two more reads on top of the 20000 chunks.
  EXPECT_EQ(counts.at("GetObject"), 20000 + 2);
  EXPECT_TRUE(Under("tmp/").empty());
  EXPECT_EQ(Under("many/").size(), 20000u);
  // Every chunk's bytes, each half in name order.
  const std::string merged = Under("final/").begin()->second;
  std::string first, second;
  for (int i = 0; i < 10000; ++i) first += std::to_string(i) + ",";
  for (int i = 10000; i < 20000; ++i) second += std::to_string(i) + ",";
  // The order of the two intermediates in the second pass is not fixed, so either half may come
  // first.
  EXPECT_TRUE(merged == first + second || merged == second + first);
}

TEST_F(S3MergeFake, TransfersOfAllMergesShareTwentySlots) {
  std::atomic<int> now{0}, peak{0};
  fake_.set_fault([&](const std::string& op, const RecordedRequest&) -> std::optional<FakeReply> {
    if (op == "GetObject" || op == "UploadPartCopy") {
      const int n = ++now;
      // Raises peak to n unless another thread has already stored more. A failed exchange reloads
      // p with the current peak, so the condition is tested afresh each time.
      for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
      }
      // Keeps each transfer in flight long enough for others to overlap with it; instant answers
      // could leave the peak at 1.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --now;
    }
    return std::nullopt;
  });
  // Three merges of 60 downloads each want far more than 20 at once. With 20 slots per merge
  // instead of 20 in all, the peak could reach 60.
  for (int m = 0; m < 3; ++m) {
    for (int i = 0; i < 60; ++i) Put("m" + std::to_string(m) + "/" + std::to_string(i), "x");
  }
  std::vector<std::thread> merges;
  std::atomic<int> failures{0};
  for (int m = 0; m < 3; ++m) {
    // m is captured by value because the loop changes it while the threads run.
    merges.emplace_back([&, m] {
      if (!store_->MergeChunks("b", "m" + std::to_string(m) + "/*", "out", "").ok()) ++failures;
    });
  }
  for (auto& t : merges) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), 20);
  // More than one at a time shows that transfers do run in parallel, so the upper bound above is
  // not met trivially.
  EXPECT_GT(peak.load(), 1);
}

using S3MergeServer = testing::S3ServerTest;
VESK_ON_S3_SERVERS(S3MergeServer);

TEST_P(S3MergeServer, CompoundObjectReadBackByAnotherClient) {
  // Parts: a whole; b, c and d uploaded (c is too short to be split); e
  // whole; f and the head of g uploaded; the rest of g, a ranged copy of
  // 300 bytes, last.
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"cam/a.mp4", Bytes(kLarge, 'x')},      {"cam/b.mp4", "small one"},
      {"cam/c.mp4", Bytes(kLarge + 3, 'y')},  {"cam/d.mp4", Bytes(70000, 'z')},
      {"cam/e.mp4", Bytes(kLarge + 50, 'v')}, {"cam/f.mp4", Bytes(100, 'w')},
      {"cam/g.mp4", Bytes(kLarge + 199, 'u')}};
  std::vector<std::string> keys;
  std::string all;
  for (const auto& [k, v] : sources) {
    ASSERT_TRUE(Put(k, v).ok());
    keys.push_back(k);
    all += v;
  }
  auto got = store_->MergeChunks(bucket_, "cam/*", "merged", ".mp4");
  ASSERT_TRUE(got.ok()) << got.status().message();
  const std::string key = "merged/" + CompoundName(keys) + ".mp4";
  EXPECT_EQ(*got, Names{key});
  testing::TempDir dir;
  ASSERT_TRUE(Peek("get " + bucket_ + " " + key + " " + dir.Sub("m")));
  EXPECT_TRUE(testing::ReadFile(dir.Sub("m")) == all);
  EXPECT_EQ(Peek("parts " + bucket_ + " " + key), "5\n");
  EXPECT_EQ(Get("cam/b.mp4"), sources[1].second);
  EXPECT_EQ(Peek("list " + bucket_ + " tmp/"), "");

  // A failing part copy: the upload is aborted and nothing is left.
  std::atomic<int> copies{0};
  fault_->set_fault([&](const http::Request& r) -> std::optional<testing::FakeReply> {
    if (!r.headers.Has("x-amz-copy-source") || ++copies != 2) return std::nullopt;
    testing::FakeReply f;
    f.status = 404;
    return f;
  });
  auto failed = store_->MergeChunks(bucket_, "cam/*", "again", ".mp4");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().http_status(), 404);
  EXPECT_EQ(Peek("uploads " + bucket_), "0\n");
  EXPECT_EQ(Peek("list " + bucket_ + " again/"), "");
}

}  // namespace
}  // namespace vesk
