// MergeByParts, the compound writer of S3 and MinIO, on an S3 held in
// memory: the requests it sends for a plan (part numbers, ranged copies and
// downloads), what travels through the program, and its ways out.

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_s3.h"
#include "testing/merge_data.h"
#include "vesk/backends/s3/part_merge.h"
#include "vesk/storage/part_plan.h"

namespace vesk {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using testing::FakeReply;
using testing::FakeS3;
using testing::FakeTransport;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::RecordedRequest;

// Chunk sizes in the tests are written relative to this 5 MiB minimum, so that M + 1 is just large
// enough to be a part of its own.
constexpr int64_t M = kMinPartSize;

// Gives "" both for a parameter that is absent and for one with no value. std::stoi throws on "",
// so a caller that parses the result first picks requests that carry the name, as Sent(method,
// query) does.
std::string QueryOf(const RecordedRequest& r, const std::string& name) {
  for (const auto& q : r.request.query) {
    if (q.name == name) return q.value;
  }
  return "";
}

class PartMerge : public ::testing::Test {
 protected:
  // Shortens the delay between retries so failure tests run fast, then drops the bucket creation
  // from the request log. The log starts empty for each test, but the operation counts of fake_
  // are not reset here.
  void SetUp() override {
    http::RetryPolicy quick = s3::DefaultS3RetryPolicy();
    quick.base_delay = std::chrono::milliseconds(1);
    transport_ = std::make_shared<FakeTransport>(fake_.handler());
    client_ = testing::NewFakeS3Client(transport_, quick);
    ASSERT_TRUE(client_->CreateBucket("b").ok());
    transport_->clear();
  }
  // Stores chunks of the given sizes as "g/NN" and returns the group (in
  // name order) and their bytes back to back.
  std::vector<ChunkId> Group(const std::vector<int64_t>& sizes, std::string* all) {
    std::vector<ChunkId> group;
    for (size_t i = 0; i < sizes.size(); ++i) {
      ChunkId c;
      // Two digits keep name order equal to index order up to 100 chunks: "g/02" sorts before
      // "g/10", where "g/2" would not.
      c.ChunkName = fmt::format("g/{:02}", i);
      c.Size = sizes[i];
      // Each chunk gets its own letter, so chunks joined in the wrong order change the merged
      // bytes. The data must be appended to *all before it is moved into the store.
      std::string data = Bytes(static_cast<size_t>(sizes[i]), static_cast<char>('a' + i));
      *all += data;
      fake_.Put("b", c.ChunkName, std::move(data));
      group.push_back(std::move(c));
    }
    return group;
  }
  // The query filter looks only at the parameter's name. That is enough to tell the two POSTs of a
  // multipart upload apart: "uploads" creates it, "uploadId" completes it.
  std::vector<RecordedRequest> Sent(const std::string& method, const std::string& query = "") {
    std::vector<RecordedRequest> out;
    for (auto& r : transport_->requests()) {
      if (r.request.method != method) continue;
      if (!query.empty() && std::none_of(r.request.query.begin(), r.request.query.end(),
                                         [&](const auto& q) { return q.name == query; })) {
        continue;
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  // The marker keeps an absent object distinct from an empty one, which is a valid result when a
  // group holds no bytes.
  std::string Object(const std::string& key) {
    auto objects = fake_.Objects("b");
    auto it = objects.find(key);
    return it == objects.end() ? "<missing>" : it->second;
  }

  FakeS3 fake_;
  std::shared_ptr<FakeTransport> transport_;
  std::unique_ptr<s3::S3Client> client_;
  // With these options even a single large chunk goes through a multipart upload;
  // GroupsOfOneRequestOrNone sets them against single_request.
  s3::PartMergeOptions wide_{nullptr, 40, 20, false};
};

TEST_F(PartMerge, PartsFollowTheNameOrderWithRangedCopiesAndDownloads) {
  // Empty chunks first, between and last; a run that takes a short large
  // chunk whole, and one topped up by the head of the last chunk.
  const std::vector<int64_t> sizes = {0, M + 5, 0, 3000, 4000, M + 7, 10 * M, 0, 10, 0, M + 9, 0};
  std::string all;
  const std::vector<ChunkId> group = Group(sizes, &all);
  Result<std::string> etag = s3::MergeByParts(*client_, "b", group, "dst", wide_);
  ASSERT_TRUE(etag.ok()) << etag.status().message();
  EXPECT_FALSE(etag->empty());
  EXPECT_TRUE(Object("dst") == all);
  EXPECT_EQ(fake_.OpenUploads(), 0u);

  // Part number -> what it was made of.
  std::map<int, std::string> parts;
  // Uploads and copies of parts are both PUTs with a partNumber; only a copy has the
  // x-amz-copy-source header. The map orders them by part number, so the order in which requests
  // were sent does not matter.
  for (const auto& r : Sent("PUT", "partNumber")) {
    const int n = std::stoi(QueryOf(r, "partNumber"));
    auto src = r.request.headers.Get("x-amz-copy-source");
    // Cuts the bucket off the copy source: "b/g/01" becomes "g/01".
    parts[n] = src ? "copy " + src->substr(src->find('/') + 1) + " " +
                         r.request.headers.Get("x-amz-copy-source-range").value_or("whole")
                   : "upload " + std::to_string(r.body.size());
  }
  // Part 2 is 3000 + 4000 + (M + 7) bytes. Taking only a head of M - 7000 from g/05 would leave
  // 7007 bytes, too short for a part that is not the last. Part 4 is the 10 bytes of g/08 plus the
  // first M - 10 of g/10. Part 5 is what remains, bytes M - 10 to M + 8: 19 bytes, allowed below
  // the minimum because it is last.
  EXPECT_THAT(parts,
              ElementsAre(Pair(1, "copy g/01 whole"), Pair(2, "upload " + std::to_string(M + 7007)),
                          Pair(3, "copy g/06 whole"), Pair(4, "upload " + std::to_string(M)),
                          Pair(5, fmt::format("copy g/10 bytes={}-{}", M - 10, M + 8))));

  // Downloads: the small chunks and the 5 MiB+7 chunk whole, the head of
  // the last one; never an empty chunk, nothing of the copied ones.
  std::map<std::string, std::string> gets;
  for (const auto& r : Sent("GET")) {
    gets[r.request.path] = r.request.headers.Get("Range").value_or("whole");
  }
  // The head of g/10 ends at M - 11 and its ranged copy starts at M - 10, so no byte is lost or
  // sent twice.
  EXPECT_THAT(gets, ElementsAre(Pair("/b/g/03", "whole"), Pair("/b/g/04", "whole"),
                                Pair("/b/g/05", "whole"), Pair("/b/g/08", "whole"),
                                Pair("/b/g/10", fmt::format("bytes=0-{}", M - 11))));
  const auto completes = Sent("POST", "uploadId");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_THAT(completes[0].body, HasSubstr("<PartNumber>5</PartNumber>"));
}

TEST_F(PartMerge, AFailedPartAbortsTheUpload) {
  for (const char* failing : {"UploadPart", "UploadPartCopy"}) {
    SCOPED_TRACE(failing);
    std::string all;
    // This group needs both kinds of part: g/00 is copied whole, and the other three go up
    // together as one upload of M + 21 bytes. Whichever operation is made to fail is therefore
    // reached.
    const std::vector<ChunkId> group = Group({M + 1, 10, M + 1, 10}, &all);
    fake_.set_fault([&](const std::string& op, const RecordedRequest&) -> std::optional<FakeReply> {
      if (op != failing) return std::nullopt;
      FakeReply r;
      r.status = 403;
      r.body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
      return r;
    });
    Result<std::string> etag = s3::MergeByParts(*client_, "b", group, "dst", wide_);
    ASSERT_FALSE(etag.ok());
    EXPECT_EQ(etag.status().message(), "AccessDenied: Access Denied (status code: 403)");
    EXPECT_EQ(Object("dst"), "<missing>");
    EXPECT_EQ(fake_.OpenUploads(), 0u);
    EXPECT_EQ(Sent("DELETE", "uploadId").size(), 1u);  // AbortMultipartUpload
    EXPECT_TRUE(Sent("POST", "uploadId").empty());     // never completed
    // The fault holds a reference to the loop variable, so it has to go before the round ends.
    // Clearing the log lets the next round count its own abort.
    fake_.set_fault(nullptr);
    transport_->clear();
  }
}

TEST_F(PartMerge, AChunkThatNoLongerHoldsItsListedSizeFailsBeforeAnyUpload) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
    size_t changed;  // this chunk holds one byte more than listed
  };
  const Case cases[] = {
      {"a whole download", {3000, M + 1}, 0},
      {"a ranged download", {3000, 3 * M}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string all;
    const std::vector<ChunkId> group = Group(c.sizes, &all);
    // Overwrites the chunk after it was listed. In the ranged case the merge wants only the first
    // M - 3000 bytes of g/01, which the longer object can still supply in full, so the length of
    // that piece alone does not reveal the change.
    fake_.Put("b", group[c.changed].ChunkName, Bytes(c.sizes[c.changed] + 1, 'z'));
    Result<std::string> etag = s3::MergeByParts(*client_, "b", group, "dst", wide_);
    ASSERT_FALSE(etag.ok());
    EXPECT_EQ(etag.status().message(),
              fmt::format("object '{}' changed while it was merged: it no longer holds the {} "
                          "bytes listed",
                          group[c.changed].ChunkName, c.sizes[c.changed]));
    // No upload was created, so there is none to abort.
    EXPECT_TRUE(Sent("POST", "uploads").empty());
    transport_->clear();
  }
}

TEST_F(PartMerge, AServiceThatIgnoresTheRangeStillGivesTheRightBytes) {
  std::string all;
  const std::vector<ChunkId> group = Group({3000, 3 * M}, &all);
  fake_.set_fault([&](const std::string& op, const RecordedRequest& r) -> std::optional<FakeReply> {
    // Only g/01 is fetched with a Range, to top the 3000 bytes of g/00 up to M; that is why the
    // reply below can name it outright.
    if (op != "GetObject" || !r.request.headers.Has("Range")) return std::nullopt;
    FakeReply whole;
    // All 3 * M bytes come back where M - 3000 were asked for, and no Content-Range is given. The
    // merge must use just the head, or the bytes copied as the next part would appear twice.
    whole.body = fake_.Objects("b").at("g/01");
    whole.headers.Add("Content-Length", std::to_string(whole.body.size()));
    return whole;
  });
  Result<std::string> etag = s3::MergeByParts(*client_, "b", group, "dst", wide_);
  ASSERT_TRUE(etag.ok()) << etag.status().message();
  EXPECT_TRUE(Object("dst") == all);
}

TEST_F(PartMerge, GroupsOfOneRequestOrNone) {
  s3::PartMergeOptions single;
  single.single_request = true;
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
    // A reference, so the options must outlive the table; wide_ and single both do.
    const s3::PartMergeOptions& options;
    std::map<std::string, int> requests;  // operation -> count
  };
  const Case cases[] = {
      // S3 refuses to complete an upload of no parts.
      {"only empty chunks", {0, 0}, wide_, {{"PutObject", 1}}},
      {"no chunks", {}, single, {{"PutObject", 1}}},
      {"one large chunk, single request", {0, M + 1}, single, {{"CopyObject", 1}}},
      {"small chunks, single request", {10, 0, 20}, single, {{"GetObject", 2}, {"PutObject", 1}}},
      {"one large chunk as a multipart upload",
       {M + 1},
       wide_,
       {{"CreateMultipartUpload", 1}, {"UploadPartCopy", 1}, {"CompleteMultipartUpload", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string all;
    const std::vector<ChunkId> group = Group(c.sizes, &all);
    // Counts add up over the cases, so each case is judged by the difference.
    const auto before = fake_.Counts();
    Result<std::string> etag = s3::MergeByParts(*client_, "b", group, "dst", c.options);
    ASSERT_TRUE(etag.ok()) << etag.status().message();
    EXPECT_TRUE(Object("dst") == all);
    std::map<std::string, int> sent;
    for (const auto& [op, n] : fake_.Counts()) {
      auto b = before.find(op);
      // An operation first seen in this case counts from 0, and unchanged ones are left out. The
      // comparison below thus also fails on any request that was not expected.
      if (const int d = n - (b == before.end() ? 0 : b->second); d != 0) sent[op] = d;
    }
    EXPECT_EQ(sent, c.requests);
  }
}

// Ceph's RADOS Gateway answers a completion with an empty <ETag/> and copy
// results with unquoted tags: the upload is complete all the same (it must
// not be aborted), the parts are named by their quoted tags, and the
// compound's tag comes from a HEAD where it is wanted.
TEST_F(PartMerge, AnswersShapedAsTheRadosGatewaySendsThem) {
  // Wraps fake_ and rewrites its answers, so uploads and objects still live in fake_. HEAD is
  // answered here with a tag made from the key, which shows whether the returned tag came from a
  // HEAD.
  auto rgw = std::make_shared<FakeTransport>([this](const RecordedRequest& r) {
    auto objects = fake_.Objects("b");
    if (r.request.method == "HEAD") {
      FakeReply head;
      auto it = objects.find(r.request.path.substr(3));  // "/b/"
      if (it == objects.end()) {
        head.status = 404;
        return head;
      }
      head.headers.Add("ETag", "\"tag-of-" + it->first + "\"");
      head.headers.Add("Content-Length", std::to_string(it->second.size()));
      return head;
    }
    FakeReply reply = fake_.Handle(r);
    auto replace = [&](const std::string& from, const std::string& to) {
      if (auto at = reply.body.find(from); at != std::string::npos) {
        reply.body.replace(at, from.size(), to);
      }
    };
    if (reply.body.find("<CopyPartResult>") != std::string::npos) {
      // Each call changes one occurrence, so the opening and the closing quote are removed
      // separately.
      replace("<ETag>\"", "<ETag>");
      replace("\"</ETag>", "</ETag>");
    }
    if (reply.body.find("<CompleteMultipartUploadResult>") != std::string::npos) {
      const auto open = reply.body.find("<ETag>"), close = reply.body.find("</ETag>");
      // "<ETag>" is 6 characters long; erasing what follows it up to the closing tag leaves the
      // element in place but empty.
      reply.body.erase(open + 6, close - open - 6);
    }
    return reply;
  });
  auto client = testing::NewFakeS3Client(rgw, s3::DefaultS3RetryPolicy());
  std::string all;
  // Gives a whole copy, an upload of 3000 + (M - 3000) bytes and a ranged copy of the last M +
  // 3005, so the unquoted copy tags are used in the completion.
  const std::vector<ChunkId> group = Group({M + 1, 3000, 2 * M + 5}, &all);
  for (bool needs_etag : {false, true}) {
    SCOPED_TRACE(needs_etag ? "the tag is wanted" : "no tag wanted");
    s3::PartMergeOptions options = wide_;
    options.needs_etag = needs_etag;
    // Aborts and HEADs are counted from the log, so each round must start with an empty one.
    rgw->clear();
    Result<std::string> etag = s3::MergeByParts(*client, "b", group, "dst", options);
    ASSERT_TRUE(etag.ok()) << etag.status().message();
    EXPECT_EQ(*etag, needs_etag ? "\"tag-of-dst\"" : "");
    EXPECT_TRUE(Object("dst") == all);
    EXPECT_EQ(fake_.OpenUploads(), 0u);
    int aborts = 0, heads = 0;
    for (const auto& r : rgw->requests()) {
      aborts += r.request.method == "DELETE";
      heads += r.request.method == "HEAD";
    }
    EXPECT_EQ(aborts, 0);
    EXPECT_EQ(heads, needs_etag ? 1 : 0);
  }

  // A completion the service no longer knows (an earlier try went through)
  // is the failure, with no abort sent after it.
  fake_.set_fault([](const std::string& op, const RecordedRequest&) -> std::optional<FakeReply> {
    if (op != "CompleteMultipartUpload") return std::nullopt;
    FakeReply gone;
    gone.status = 404;
    // The Message is empty, so the text expected below cannot come from this reply; it has to be
    // supplied for the code NoSuchUpload.
    gone.body = "<Error><Code>NoSuchUpload</Code><Message></Message></Error>";
    return gone;
  });
  rgw->clear();
  Result<std::string> gone = s3::MergeByParts(*client, "b", group, "dst2", wide_);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.status().store_code(), "NoSuchUpload");
  EXPECT_THAT(gone.status().message(), HasSubstr("The specified multipart upload does not exist"));
  for (const auto& r : rgw->requests()) EXPECT_NE(r.request.method, "DELETE");
}

TEST(ContentRange, OnlyAWellFormedRangeInsideItsTotalIsRead) {
  // Both ends are inclusive and count from 0, so 9 is the highest last byte for a total of 10.
  const auto good = s3::ParseContentRange("bytes 5-9/10");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->first, 5);
  EXPECT_EQ(good->last, 9);
  EXPECT_EQ(good->total, 10);
  // Among these are an unknown total, an end before its start, an end equal to the total, the
  // "bytes=" form of a request header, stray characters before or after, a sign, and a total too
  // large for 64 bits.
  for (const char* bad : {"bytes 0-9/*", "bytes 5-4/10", "bytes 0-10/10", "bytes=0-1/2",
                          " bytes 0-1/2", "bytes 0-1/2x", "bytes +0-1/2",
                          "bytes 0-1/99999999999999999999", "bytes 0/1-2", "", "bytes -/"}) {
    EXPECT_FALSE(s3::ParseContentRange(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vesk
