// MergeChunks of MinioImpl on moto's S3 server and on the RADOS Gateway: groups of small chunks
// composed from one temporary object, mixed groups, two passes whose
// temporary folder is removed, a failed part copy; and, through a scripted
// transport, sources too big for one copy.

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/merge_data.h"
#include "testing/minio_fixture.h"
#include "vesk/chunk/grouping.h"

namespace vesk {
namespace {

using testing::FakeReply;
using testing::FakeTransport;
using ::testing::HasSubstr;
using testing::RecordedRequest;

constexpr size_t kLarge = 5242881;  // one byte over the small-chunk limit

using testing::Bytes;
using testing::CompoundName;

class MinioMerge : public testing::MinioServerTest {
 protected:
  Names Under(const std::string& prefix) {
    auto names = minio_->ListObjects(bucket_, prefix + "*", 0, 0);
    EXPECT_TRUE(names.ok()) << names.status().message();
    return names.ok() ? *names : Names{};
  }
  int Count(const std::string& method, const std::string& needle) {
    int n = 0;
    for (const auto& s : minio_fault_->sent()) {
      n += s.method == method && (s.path + "?" + s.query).find(needle) != std::string::npos;
    }
    return n;
  }
};

VESK_ON_S3_SERVERS(MinioMerge);

TEST_P(MinioMerge, SmallChunksGoUpInOneRequest) {
  const std::string s1 = "first", s2 = Bytes(300000, 'b'), s3 = Bytes(5242880, 'c');
  ASSERT_TRUE(Put("cam/1.mp4", s1).ok());
  ASSERT_TRUE(Put("cam/2.mp4", s2).ok());
  ASSERT_TRUE(Put("cam/3.mp4", s3).ok());
  auto got = minio_->MergeChunks(bucket_, "cam/*", "dst", ".mp4");
  ASSERT_TRUE(got.ok()) << got.status().message();
  const std::string key = "dst/" + CompoundName({"cam/1.mp4", "cam/2.mp4", "cam/3.mp4"}) + ".mp4";
  EXPECT_EQ(*got, Names{key});
  EXPECT_TRUE(Get(key) == s1 + s2 + s3);
  // One PutObject of the bytes gathered locally: no multipart upload and
  // no temporary object.
  EXPECT_EQ(Count("GET", "/cam/"), 3);
  EXPECT_EQ(Count("POST", "uploads"), 0);
  EXPECT_EQ(Count("PUT", "/" + key), 1);
  EXPECT_EQ(Count("PUT", "/tmp/"), 0);
  EXPECT_TRUE(Under("tmp/").empty());
  EXPECT_EQ(Under("cam/").size(), 3u);  // sources untouched

  auto none = minio_->MergeChunks(bucket_, "nothing/*", "dst", ".mp4");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(MinioMerge, ChunksKeepTheirNameOrderWhateverTheirSizes) {
  const std::string l1 = Bytes(kLarge, 'x'), l2 = Bytes(kLarge + 3, 'y'), s1 = "small one",
                    s2 = Bytes(70000, 'z'), l3 = Bytes(3 * kLarge, 'w');
  ASSERT_TRUE(Put("mix/a.mp4", l1).ok());
  ASSERT_TRUE(Put("mix/b.mp4", s1).ok());
  ASSERT_TRUE(Put("mix/c.mp4", l2).ok());
  ASSERT_TRUE(Put("mix/d.mp4", s2).ok());
  ASSERT_TRUE(Put("mix/e.mp4", l3).ok());
  auto got = minio_->MergeChunks(bucket_, "mix/*", "merged", ".mp4");
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE(Get(got->front()) == l1 + s1 + l2 + s2 + l3);
  // a copied; b, c (too short to leave 5 MiB after a head) and d uploaded;
  // e copied whole.
  EXPECT_EQ(Peek("parts " + bucket_ + " " + got->front()), "3\n");
  EXPECT_EQ(Count("GET", "/mix/"), 3);
  EXPECT_EQ(Peek("uploads " + bucket_), "0\n");
  EXPECT_TRUE(Under("tmp/").empty());

  // One large chunk alone is copied with one CopyObject.
  ASSERT_TRUE(Put("one/a.mp4", l2).ok());
  minio_fault_->clear();
  got = minio_->MergeChunks(bucket_, "one/*", "merged", ".mp4");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(Get(got->front()) == l2);
  EXPECT_EQ(Count("POST", "uploads"), 0);
}

TEST_P(MinioMerge, TwoPassesAndTheTemporaryFolderIsGone) {
  // 2,500 small chunks: three groups (1000, 1000, 500) in the first pass,
  // all intermediate; the second pass joins them into one object.
  std::vector<std::string> keys;
  std::map<std::string, std::string> data;
  for (int i = 0; i < 2500; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "many/%04d.ts", i);
    keys.push_back(key);
    data[key] = std::to_string(i) + ",";
  }
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < keys.size();) {
        if (!Put(keys[i], data[keys[i]]).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);

  auto got = minio_->MergeChunks(bucket_, "many/*", "final", ".bin");
  ASSERT_TRUE(got.ok()) << got.status().message();
  // The groups of the first pass, named by the position of their first
  // chunk, and the one object that joins them in the chunks' order.
  std::vector<std::string> intermediates;
  std::string want;
  for (size_t start = 0; start < keys.size(); start += 1000) {
    std::vector<std::string> members(keys.begin() + start,
                                     keys.begin() + std::min(keys.size(), start + 1000));
    for (const auto& k : members) want += data[k];
    char position[32];
    std::snprintf(position, sizeof position, "%09zu-", start);
    intermediates.push_back("tmp/x/" + std::string(position) + CompoundName(members) + ".bin");
  }
  EXPECT_EQ(*got, Names{"final/" + CompoundName(intermediates) + ".bin"});
  EXPECT_EQ(Get(got->front()), want);
  EXPECT_EQ(Count("POST", "uploads"), 0);  // every temporary object fits one PutObject
  EXPECT_TRUE(Under("tmp/").empty());      // the first pass's intermediates are removed
  EXPECT_EQ(Under("many/").size(), 2500u);
}

TEST_P(MinioMerge, AFailedPartCopyLeavesNoObjectNoUploadAndNoTemporaryObject) {
  ASSERT_TRUE(Put("src/0.mp4", Bytes(kLarge, 'a')).ok());
  ASSERT_TRUE(Put("src/1.mp4", Bytes(kLarge, 'b')).ok());
  ASSERT_TRUE(Put("src/2.mp4", "tail").ok());
  std::atomic<int> copies{0};
  minio_fault_->set_fault([&](const http::Request& r) -> std::optional<FakeReply> {
    if (!r.headers.Has("x-amz-copy-source") || ++copies != 2) return std::nullopt;
    FakeReply f;
    f.status = 403;
    f.body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
    return f;
  });
  auto got = minio_->MergeChunks(bucket_, "src/*", "dst", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "AccessDenied: Access Denied (status code: 403)");
  minio_fault_->set_fault(nullptr);
  EXPECT_TRUE(Under("dst/").empty());
  EXPECT_TRUE(Under("tmp/").empty());
  EXPECT_EQ(Peek("uploads " + bucket_), "0\n");
  EXPECT_EQ(Under("src/").size(), 3u);
}

// Sources bigger than one copy may take are copied in even ranges; the
// listing and answers are scripted, since no test server holds 6 GiB.
TEST(MinioCompose, SourcesOverFiveGiBAreCopiedInRanges) {
  std::vector<std::string> ranges;
  std::mutex mu;
  auto transport = std::make_shared<FakeTransport>([&](const RecordedRequest& r) {
    FakeReply reply;
    const auto& q = r.request.query;
    auto has = [&](const char* name) {
      return std::any_of(q.begin(), q.end(), [&](const auto& p) { return p.name == name; });
    };
    if (r.request.method == "GET") {
      std::string contents;
      if (r.request.QueryString().find("prefix=hug") != std::string::npos) {
        for (const auto& [key, size] :
             {std::pair{"huge/5gib", "5368709120"}, std::pair{"huge/6gib", "6442450944"}}) {
          contents += std::string("<Contents><Key>") + key +
                      "</Key><LastModified>2024-03-05T07:08:09.000Z</LastModified><Size>" + size +
                      "</Size></Contents>";
        }
      }
      reply.body =
          "<ListBucketResult><IsTruncated>false</IsTruncated>" + contents + "</ListBucketResult>";
    } else if (r.request.method == "POST" && has("uploads")) {
      reply.body =
          "<InitiateMultipartUploadResult><UploadId>U</UploadId>"
          "</InitiateMultipartUploadResult>";
    } else if (r.request.method == "POST") {
      reply.body =
          "<CompleteMultipartUploadResult><ETag>\"e\"</ETag></CompleteMultipartUploadResult>";
    } else if (r.request.method == "PUT" && has("uploadId")) {
      std::lock_guard<std::mutex> lock(mu);
      ranges.push_back(*r.request.headers.Get("x-amz-copy-source") + " " +
                       r.request.headers.Get("x-amz-copy-source-range").value_or("whole"));
      reply.body = "<CopyPartResult><ETag>\"p\"</ETag></CopyPartResult>";
    } else if (r.request.method == "PUT") {
      std::lock_guard<std::mutex> lock(mu);
      ranges.push_back(*r.request.headers.Get("x-amz-copy-source") + " CopyObject");
      reply.body = "<CopyObjectResult><ETag>\"c\"</ETag></CopyObjectResult>";
    }
    return reply;
  });
  StoreOptions o;
  o.transport = transport;
  auto store = newMinioImpl(testing::MapEnv({{"MINIO_ENDPOINT", "minio.local:9000"}}), o);
  ASSERT_TRUE(store.ok());
  auto got = (*store)->MergeChunks("bkt", "huge/*", "dst", "");
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->size(), 2u);  // each source is a group of its own
  std::sort(ranges.begin(), ranges.end());
  EXPECT_THAT(ranges,
              ::testing::ElementsAre("bkt/huge/5gib CopyObject", "bkt/huge/6gib bytes=0-3221225471",
                                     "bkt/huge/6gib bytes=3221225472-6442450943"));
}

}  // namespace
}  // namespace vesk
