// The conformance case of callers that share one store value, as the
// worker's threads share theirs: every operation may run at once with any
// other on it.

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/conformance.h"
#include "testing/merge_data.h"
#include "vesk/chunk/keys.h"

namespace vesk::testing {
namespace {

// 2024-03-05T10:00:00Z
constexpr int64_t kStart = 1709632800;
constexpr int kChunks = 6;
constexpr int64_t kStep = 1200;  // two hours of chunks: two hour windows

Filter Window(const std::string& bucket, const std::string& objid, int64_t from, int64_t to) {
  Filter f;
  f.Objid = objid;
  f.BucketName = bucket;
  f.StreamNum = 1;
  f.TimeFrom = Time::FromUnix(from);
  f.TimeTo = Time::FromUnix(to);
  return f;
}

// One caller's work on a camera of its own: uploads, a listing, a download,
// a merge where the store merges, then deletions of three kinds. Returns
// what went wrong, "" when nothing did.
std::string OneCaller(Iface& store, const ConformanceTarget& target, const std::string& bucket,
                      const std::string& objid) {
  std::vector<std::string> keys, listed, data;
  std::string all;
  for (int i = 0; i < kChunks; ++i) {
    ChunkId c;
    c.Objid = objid;
    c.BucketName = bucket;
    c.StreamNum = 1;
    c.Time = Time::FromUnix(kStart + i * kStep);
    c.Codec = "mp4";
    data.push_back(Bytes(100 + static_cast<size_t>(i), static_cast<char>('a' + i)));
    all += data.back();
    StringReadStream r(data.back());
    if (Status st = store.UploadChunk(c, r); !st.ok()) return "upload: " + st.message();
    keys.push_back(CreateChunkPath(c));
    listed.push_back(target.listed_name(bucket, keys.back()));
  }
  const Filter whole = Window(bucket, objid, kStart, kStart + kChunks * kStep);
  Result<Names> got = store.ListChunks(whole, 1000);
  if (!got.ok()) return "list: " + got.status().message();
  if (*got != listed) return fmt::format("list: {} names, not the {} uploaded", got->size(), kChunks);
  Result<Download> d = store.DownloadChunk(bucket, keys[3]);
  if (!d.ok()) return "download: " + d.status().message();
  Result<std::string> bytes = ReadAll(*d->stream);
  if (!bytes.ok() || *bytes != data[3]) return "download: other bytes than uploaded";

  if (target.merges) {
    Result<Names> merged = store.MergeChunks(bucket, objid + "/*", "merged-" + objid, ".mp4");
    if (!merged.ok()) return "merge: " + merged.status().message();
    if (merged->size() != 1) return fmt::format("merge: {} compounds, not one", merged->size());
    Result<Download> m = store.DownloadChunk(bucket, merged->front());
    if (!m.ok()) return "merged download: " + m.status().message();
    Result<std::string> compound = ReadAll(*m->stream);
    if (!compound.ok() || *compound != all) return "merge: the compound is not the chunks in order";
    std::vector<ChunkId> rm(1);
    rm[0].ChunkName = merged->front();
    if (Status st = store.Rm(bucket, rm); !st.ok()) return "rm: " + st.message();
    if (store.DownloadChunk(bucket, merged->front()).ok()) return "rm: the compound is still there";
  }

  // The first half by time window, the rest by folder.
  const int half = kChunks / 2;
  Result<Names> deleted =
      store.DeleteChunks(Window(bucket, objid, kStart, kStart + (half - 1) * kStep));
  if (!deleted.ok()) return "delete chunks: " + deleted.status().message();
  if (*deleted != Names(listed.begin(), listed.begin() + half)) {
    return fmt::format("delete chunks: {} deleted, not the first {}", deleted->size(), half);
  }
  if (Status st = store.Rmrf(bucket, objid); !st.ok()) return "rmrf: " + st.message();
  Result<Names> left = store.ListChunks(whole, 1000);
  if (!left.ok()) return "list after: " + left.status().message();
  if (!left->empty()) return fmt::format("list after: {} names left", left->size());
  return "";
}

}  // namespace

bool SharedStoreCasesLinked() { return true; }

// Four callers: Azurite, one Node.js process, answers the TLS handshakes of
// many more merges at once (each with its chunks copied side by side) too
// late when it is busy.
TEST_P(IfaceConformance, CallersShareOneStoreValue) {
  constexpr int kCallers = 4;
  std::vector<std::string> failures(kCallers);  // each caller writes its own
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      failures[i] = OneCaller(store(), target(), bucket_, fmt::format("cam{}", i));
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(failures[i], "") << "caller " << i;
}

}  // namespace vesk::testing
