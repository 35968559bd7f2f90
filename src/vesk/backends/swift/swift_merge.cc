// MergeChunks of SWIFTImpl: each group becomes a static large object
// manifest that Swift copies into one plain object, so only the manifest
// travels through the program.

#include <nlohmann/json.hpp>

#include "vesk/backends/swift/swift_impl.h"
#include "vesk/base/log.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/merge_passes.h"

namespace vesk {
Result<Names> SWIFTImpl::MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                                     const std::string& dstName, const std::string& suffix) {
  MergePassOptions passes;
  passes.portion = kMergeGroup;
  passes.merge_part = [&](const std::vector<ChunkId>& parts, const std::string& key) {
    return mergePart(bucketName, parts, key);
  };
  passes.remove_folder = [&](const std::string& folder) { return Rmrf(bucketName, folder); };
  return MergeMatchingObjects(lister(), bucketName, srcFolder, dstName, suffix, passes);
}

Result<ChunkId> SWIFTImpl::mergePart(const std::string& bucketName, const std::vector<ChunkId>& src,
                                     const std::string& dstName) {
  // Segment paths are plain "container/name": Swift quotes them itself.
  // Swift refuses empty segments ("Too small; each segment must be at
  // least 1 byte"), and they add nothing: they are left out.
  nlohmann::json segments = nlohmann::json::array();
  ChunkId out;
  out.ChunkName = dstName;
  for (const ChunkId& c : src) {
    out.Size += c.Size;
    if (c.Size != 0) segments.push_back({{"path", bucketName + "/" + c.ChunkName}});
  }
  VESK_ASSIGN_OR_RETURN(int64_t lifeSpan, getLifeCycle(bucketName));
  http::Headers copy = expiryHeaders(lifeSpan);
  copy.Add("X-Object-Meta-TX", "1");
  if (segments.empty()) {
    // Nothing to join: the compound is a plain empty object.
    VESK_RETURN_IF_ERROR(svc->PutObjectBytes(bucketName, dstName, "", copy));
    return out;
  }
  const std::string tmpFile = CreateTmpFile("tmp");

  http::Headers put = expiryHeaders(lifeSpan);
  put.Add("X-Multipart", "1");
  VESK_RETURN_IF_ERROR(svc->PutObjectBytes(bucketName, tmpFile, segments.dump(), put));
  // The manifest goes on every way out: with a life span of 0 nothing else
  // would ever remove it. Deleting it leaves the segments alone.
  struct RemoveManifest {
    swift::SwiftClient& svc;
    const std::string& bucket;
    const std::string& name;
    ~RemoveManifest() {
      const Status removed = svc.DeleteObject(bucket, name);
      if (!removed.ok()) {
        VESK_LOG("merge: manifest '{}' of bucket '{}' not removed: {}", name, bucket,
                 removed.message());
      }
    }
  } cleanup{*svc, bucketName, tmpFile};

  copy.Add("X-Heartbeat", "1");
  VESK_RETURN_IF_ERROR(
      svc->CopyObject(bucketName, tmpFile, bucketName, dstName, copy,
                      std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout)));
  return out;
}

}  // namespace vesk
