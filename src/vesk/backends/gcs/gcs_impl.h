#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk/backends/gcs/gcs_client.h"
#include "vesk/base/env.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/object.h"
#include "vesk/storage/store_options.h"

namespace vesk {

// Iface over Google Cloud Storage (JSON API). Holds the client (with its
// credentials) and the environment (for K8S_REGION), nothing else: every
// operation asks the service. Deletions go in batch requests of at most 100
// calls, each operation with a batch queue of its own; merges are composed
// inside the service, 32 sources per object. Safe for concurrent use.
class GCSImpl final : public Iface {
 public:
  // `diagnostics` receives the names a listing could not read;
  // `list_windows` is how many windows a chunk listing lists at once
  // (WalkOptions::windows).
  GCSImpl(std::unique_ptr<gcs::GcsClient> svc, EnvLookup env, Diagnostics diagnostics = {},
          int list_windows = 1)
      : svc_(std::move(svc)),
        env_(std::move(env)),
        diagnostics_(std::move(diagnostics)),
        list_windows_(list_windows) {}

  // Needs K8S_REGION (set, possibly empty) for the bucket's location; an
  // existing bucket on the first page of the project's listing is left as
  // it is.
  Status CreateBucket(const std::string& bucketName, const std::string& projectId,
                      int64_t expireDays) override;
  // Objects the service refused to delete are left out of the result; an
  // absent object counts as deleted.
  Result<Names> DeleteChunks(const Filter& f) override;
  // The stream pulls the content from the connection as it is read.
  Result<Download> DownloadChunk(const std::string& bucketName,
                                 const std::string& chunkName) override;
  Result<Names> ListBuckets(const std::string& projectId) override;
  // A name that is no chunk key fails the listing (its error text is
  // reported to the diagnostics first).
  Result<Names> ListChunks(const Filter& f, int maxItems) override;
  // Time bounds apply to the objects' creation time.
  Result<Names> ListObjects(const std::string& bucket, const std::string& prefix, int64_t from,
                            int64_t to) override;
  // Compose inside the service: no content passes through the program.
  Result<Names> MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                            const std::string& dstName, const std::string& suffix) override;
  // Fails naming every object the service refused to delete (an absent one
  // counts as deleted).
  Status Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) override;
  // Removes the objects under "<folder>/" (folder trimmed of "/"); refuses
  // a folder that is empty after the trimming.
  Status Rmrf(const std::string& bucketName, const std::string& folder) override;
  // One media upload streamed from r (of unknown length: sent chunked).
  Status UploadChunk(ChunkId& chunkId, ReadStream& r) override;
  StoreCapabilities Capabilities() const override;

 private:
  ObjectLister lister();

  std::unique_ptr<gcs::GcsClient> svc_;
  const EnvLookup env_;
  const Diagnostics diagnostics_;
  const int list_windows_;  // windows ListChunks lists at once
};

// Cloud Storage with Application Default Credentials (see
// auth::GoogleCredentials), or, when STORAGE_EMULATOR_HOST is set, that
// endpoint without authorization. Fails on an unusable
// STORAGE_EMULATOR_HOST; sends nothing (credentials are looked up at the
// first request).
Result<std::unique_ptr<GCSImpl>> newGCSImpl(const EnvLookup& env, StoreOptions options = {});

}  // namespace vesk
