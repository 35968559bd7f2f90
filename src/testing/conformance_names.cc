// Conformance cases of what travels through a store unchanged: names with
// non-ASCII letters, blanks and characters that URLs give a meaning to, and
// uploads from streams that tell no length.

#include <algorithm>
#include <cstring>

#include <gmock/gmock.h>

#include "testing/conformance.h"
#include "testing/merge_data.h"
#include "testing/store_io.h"

namespace vesk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A stream that tells no length and cannot start again (a pipe, a
// transcoder's output), read in pieces of an odd size.
class OneWayStream final : public ReadStream {
 public:
  explicit OneWayStream(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min({n, data_.size() - pos_, size_t{70001}});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

bool ConformanceNamesLinked() { return true; }

// Object ids and keys are bytes to the store. UTF-8 letters (some of which
// a listing prefix taken from a mask cuts in the middle), blanks, and "%",
// "+", "?", "#", "&" and "=", which URLs read as escapes and delimiters,
// must reach the store and come back as they were, in every operation.
TEST_P(IfaceConformance, NamesWithNonAsciiLettersAndBlanksTravelUnchanged) {
  const std::string objid = "cam\xC3\xA9ra nord 1";  // "caméra nord 1"
  const std::string a = PutChunk(objid, 1, kBase + 5, "chunk a");
  const std::string b = PutChunk(objid, 1, kBase + 65, "chunk b");
  PutChunk("cam\xC3\xA9ra nord", 1, kBase + 5);  // a neighbour the listings leave out

  // "été/..." in name order, as a merge joins them.
  const std::vector<std::string> keys = {
      "\xC3\xA9t\xC3\xA9/a b.bin",
      "\xC3\xA9t\xC3\xA9/a%20b.bin",
      "\xC3\xA9t\xC3\xA9/nord 1/\xE6\x97\xA5\xE6\x9C\xAC #1.mp4",  // "日本 #1.mp4"
      "\xC3\xA9t\xC3\xA9/q?x=1&y+z.bin",
  };
  for (const auto& k : keys) PutObject(k, "<" + k + ">");
  for (const auto& k : keys) EXPECT_EQ(Get(k), "<" + k + ">") << k;

  // "été/*" lists under a prefix that ends inside the second "é".
  Names want;
  for (const auto& k : keys) want.push_back(Listed(k));
  Result<Names> listed = store().ListObjects(
      bucket_, caps().mask_listing ? "\xC3\xA9t\xC3\xA9/*" : "\xC3\xA9t\xC3\xA9/", 0, 0);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  Names files;
  for (const auto& n : *listed) {
    if (std::find(want.begin(), want.end(), n) != want.end()) files.push_back(n);
  }
  EXPECT_EQ(Sorted(files), Sorted(want));
  if (caps().mask_listing) {
    EXPECT_EQ(listed->size(), keys.size());
  }
  const std::string deep =
      caps().mask_listing ? "\xC3\xA9t\xC3\xA9/nord 1/*" : "\xC3\xA9t\xC3\xA9/nord 1/";
  Result<Names> one = store().ListObjects(bucket_, deep, 0, 0);
  ASSERT_TRUE(one.ok()) << one.status().message();
  EXPECT_THAT(*one, ElementsAre(Listed(keys[2])));

  Result<Names> chunks = store().ListChunks(StreamFilter(objid, 1, kBase, kBase + 600), 10);
  ASSERT_TRUE(chunks.ok()) << chunks.status().message();
  EXPECT_THAT(*chunks, ElementsAre(Listed(a), Listed(b)));
  Result<Names> deleted = store().DeleteChunks(StreamFilter(objid, 1, kBase, kBase + 60));
  ASSERT_TRUE(deleted.ok()) << deleted.status().message();
  EXPECT_THAT(*deleted, ElementsAre(Listed(a)));
  EXPECT_EQ(Get(b), "chunk b");

  if (caps().merges) {
    Result<Names> merged =
        store().MergeChunks(bucket_, "\xC3\xA9t\xC3\xA9/*", "dst 100%/\xC3\xA9", ".bin");
    ASSERT_TRUE(merged.ok()) << merged.status().message();
    ASSERT_EQ(merged->size(), 1u);
    EXPECT_TRUE(merged->front().starts_with("dst 100%/\xC3\xA9/")) << merged->front();
    std::string joined;
    for (const auto& k : keys) joined += "<" + k + ">";
    EXPECT_EQ(Get(merged->front()), joined);
  }

  // A literal "%20" is not a blank: removing one leaves the other.
  std::vector<ChunkId> rm(1);
  rm[0].ChunkName = keys[1];
  Status st = store().Rm(bucket_, rm);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(store().DownloadChunk(bucket_, keys[1]).ok());
  EXPECT_EQ(Get(keys[0]), "<" + keys[0] + ">");
  st = store().Rmrf(bucket_, "\xC3\xA9t\xC3\xA9/nord 1");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(store().DownloadChunk(bucket_, keys[2]).ok());
  EXPECT_EQ(Get(keys[3]), "<" + keys[3] + ">");
}

// A chunk whose length is not known before it is read to its end (Size 0
// and a stream that tells none) is stored whole, whether it fits one
// request or takes several parts or blocks; a stated Size with such a
// stream is the length.
TEST_P(IfaceConformance, UploadsOfUnknownLengthAreStoredWhole) {
  const std::string large = Bytes((6 << 20) + 7, 'u');  // over a 5 MiB part, a 4 MiB block
  const struct Case {
    const char* key;
    std::string data;
    int64_t size;  // the chunk's Size
  } cases[] = {
      {"unknown/empty.bin", "", 0},
      {"unknown/small.bin", "eleven byte", 0},
      {"unknown/stated.bin", "eleven byte", 11},
      {"unknown/large.bin", large, 0},
  };
  for (const Case& c : cases) {
    ChunkId chunk;
    chunk.BucketName = bucket_;
    chunk.ChunkName = c.key;
    chunk.Size = c.size;
    OneWayStream r(c.data);
    Status st = store().UploadChunk(chunk, r);
    ASSERT_TRUE(st.ok()) << c.key << ": " << st.message();
    // Unknown stays unknown (0, or -1 where the store says so): never a
    // length the stream did not have.
    EXPECT_TRUE(chunk.Size == c.size || (c.size <= 0 && chunk.Size == -1))
        << c.key << ": " << chunk.Size;

    Result<Download> d = store().DownloadChunk(bucket_, c.key);
    ASSERT_TRUE(d.ok()) << c.key << ": " << d.status().message();
    EXPECT_TRUE(d->size == static_cast<int64_t>(c.data.size()) || d->size == -1)
        << c.key << ": " << d->size;
    Result<std::string> bytes = ReadAll(*d->stream);
    ASSERT_TRUE(bytes.ok()) << c.key << ": " << bytes.status().message();
    EXPECT_EQ(bytes->size(), c.data.size()) << c.key;
    EXPECT_TRUE(*bytes == c.data) << c.key;
  }
  Result<Names> listed =
      store().ListObjects(bucket_, caps().mask_listing ? "unknown/*" : "unknown/", 0, 0);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  EXPECT_EQ(listed->size(), std::size(cases));
  Result<Names> none = store().ListObjects(bucket_, "nothing/*", 0, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
}

}  // namespace vesk::testing
