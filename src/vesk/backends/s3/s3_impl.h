#pragma once

#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "vesk/backends/s3/s3_client.h"
#include "vesk/base/env.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/object.h"
#include "vesk/storage/store_options.h"
#include "vesk/storage/walk.h"

namespace vesk {

// Iface over Amazon S3 (and servers that speak its REST interface). Holds
// the client and the limit on concurrent merge transfers, nothing else:
// every operation asks the service. Safe for concurrent use.
class S3Impl final : public Iface {
 public:
  // `diagnostics` receives the listing's trace lines and the names it
  // could not read; `list_windows` is how many windows a chunk listing
  // lists at once (WalkOptions::windows).
  explicit S3Impl(std::unique_ptr<s3::S3Client> svc, Diagnostics diagnostics = {},
                  int list_windows = 1)
      : svc_(std::move(svc)), diagnostics_(std::move(diagnostics)), list_windows_(list_windows) {}

  Status CreateBucket(const std::string& bucketName, const std::string& projectId,
                      int64_t expireDays) override;
  Result<Names> DeleteChunks(const Filter& f) override;
  // The stream pulls the object's body from the connection as it is read.
  Result<Download> DownloadChunk(const std::string& bucketName,
                                 const std::string& chunkName) override;
  Result<Names> ListBuckets(const std::string& projectId) override;
  // Reports one trace line per listed window to the diagnostics; a key
  // that is no chunk name ends its window (its error text is reported too)
  // and the walk goes on.
  Result<Names> ListChunks(const Filter& f, int maxItems) override;
  Result<Names> ListObjects(const std::string& bucket, const std::string& prefix, int64_t from,
                            int64_t to) override;
  // Server-side merge: each compound is its chunks in name order, as parts
  // of a multipart upload; chunks over 5 MiB are copied inside S3 (as far as
  // the part limits allow), the small ones are downloaded into a local
  // temporary file and uploaded from there.
  Result<Names> MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                            const std::string& dstName, const std::string& suffix) override;
  Status Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) override;
  // Removes the keys under "<folder>/" (folder trimmed of "/"); refuses a
  // folder that is empty after the trimming.
  Status Rmrf(const std::string& bucketName, const std::string& folder) override;
  Status UploadChunk(ChunkId& chunkId, ReadStream& r) override;
  StoreCapabilities Capabilities() const override;

  // Chunks per compound: a multipart upload takes at most 10,000 parts.
  static constexpr int kMergeGroup = 10000;

 private:
  // Lists a bucket under a literal prefix, all pages.
  ObjectLister lister();

  // Visits the objects of bucket whose key matches mask and whose last
  // modification lies strictly between from and to (0: open side).
  Status walkObjects(const std::string& bucket, const std::string& mask, int64_t from, int64_t to,
                     const std::function<void(const ObjectInfo&)>& visitor);
  // One merge pass over files, and the passes after it (s3_merge.cc).
  Result<Names> mergeChunksPaths(const std::string& bucketName, std::vector<ChunkId> files,
                                 const std::string& dstName, const std::string& suffix);
  // Writes the compound object dstName from one group.
  Result<ChunkId> mergePart(const std::string& bucketName, const std::vector<ChunkId>& srcNames,
                            const std::string& dstName);

  std::unique_ptr<s3::S3Client> svc_;
  const Diagnostics diagnostics_;
  const int list_windows_;  // windows ListChunks lists at once
  // Downloads and part copies of all merges of this instance in flight.
  std::counting_semaphore<> smp_{20};
};

// Never fails (the Result keeps the shape of every store's constructor):
// endpoint and credential problems surface on the first request. The
// library start has copied STORAGE_MEDIA_S3_ACCESSKEY and
// STORAGE_MEDIA_S3_SECRETKEY into AWS_*; env is read again at every request
// for the credentials.
Result<std::unique_ptr<S3Impl>> newS3Impl(const EnvLookup& env, StoreOptions options = {});

}  // namespace vesk
