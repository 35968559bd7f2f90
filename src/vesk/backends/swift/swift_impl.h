#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesk/backends/swift/swift_client.h"
#include "vesk/base/env.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/object.h"
#include "vesk/storage/store_options.h"

namespace vesk {

// Iface over OpenStack Swift. Buckets are containers; a container's life
// span is its metadata "X-Container-Meta-Lifecycle" (seconds), read once
// per process and container, and every object written gets it as
// "X-Delete-After" (none for a life span of 0: the objects are kept).
// Merges are done inside Swift: a static large object manifest of a group,
// copied into one plain object. Safe for concurrent use.
class SWIFTImpl final : public Iface {
 public:
  // `list_windows` is how many windows a chunk listing lists at once
  // (WalkOptions::windows).
  explicit SWIFTImpl(std::unique_ptr<swift::SwiftClient> svc, int list_windows = 1)
      : svc(std::move(svc)), list_windows_(list_windows) {}

  // One container PUT with the life span in seconds as metadata; an
  // existing container keeps its objects and takes the new value (this
  // process keeps using the value it read first).
  Status CreateBucket(const std::string& bucketName, const std::string& projectId,
                      int64_t expireDays) override;
  // One bulk delete of the chunks kept; names Swift refused are left out.
  Result<Names> DeleteChunks(const Filter& f) override;
  // The stream pulls the object as it is read and fails at its end when
  // the bytes do not match the ETag.
  Result<Download> DownloadChunk(const std::string& bucketName,
                                 const std::string& chunkName) override;
  // Containers named "<projectId>-oska-...", in pages of 100.
  Result<Names> ListBuckets(const std::string& projectId) override;
  // Every step lists by name prefix; a name that is no chunk key fails the
  // listing (nothing is printed).
  Result<Names> ListChunks(const Filter& f, int maxItems) override;
  Result<Names> ListObjects(const std::string& bucket, const std::string& prefix, int64_t from,
                            int64_t to) override;
  Result<Names> MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                            const std::string& dstName, const std::string& suffix) override;
  // Bulk deletes of up to 1000 names, ten at a time; names Swift refused
  // fail the call and are named in its error.
  Status Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) override;
  // Removes the names under "<folder>/" (folder trimmed of "/"); refuses a
  // folder that is empty after the trimming.
  Status Rmrf(const std::string& bucketName, const std::string& folder) override;
  // Streams r into the object; fails before sending anything when the
  // container has no life span.
  Status UploadChunk(ChunkId& chunkId, ReadStream& r) override;
  StoreCapabilities Capabilities() const override;

  // The most segments one manifest may list (Swift's max_manifest_segments).
  static constexpr int kMergeGroup = 1000;

  // How long a server-side copy may run without a byte on the line.
  static constexpr std::chrono::hours kRequestTimeout{1};

 private:
  // The container's life span in seconds, from the process-wide cache or
  // one container HEAD.
  Result<int64_t> getLifeCycle(const std::string& bucket);
  // "X-Delete-After" for a life span (none for 0 or less).
  http::Headers expiryHeaders(int64_t lifeSpan) const;
  ObjectLister lister();
  // Writes one compound object from a group (swift_merge.cc).
  Result<ChunkId> mergePart(const std::string& bucketName, const std::vector<ChunkId>& src,
                            const std::string& dstName);

  std::unique_ptr<swift::SwiftClient> svc;
  const int list_windows_;  // windows ListChunks lists at once
};

// From the OpenStack environment (see swift::SwiftConfigFromEnv). Fails only
// on a value that cannot be read; sends nothing: authentication happens on
// the first request.
Result<std::unique_ptr<SWIFTImpl>> newSWIFTImpl(const EnvLookup& env, StoreOptions options = {});

}  // namespace vesk
