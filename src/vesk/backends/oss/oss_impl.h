#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/backends/oss/oss_client.h"
#include "vesk/base/env.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/object.h"
#include "vesk/storage/store_options.h"
#include "vesk/storage/walk.h"

namespace vesk {

// Iface over Alibaba Cloud OSS. Holds the client and nothing else: every
// operation asks the service. Listings ask for pages of 1000 keys (the most
// OSS serves) and follow the markers to the end. Buckets get no life span,
// and chunks are not merged. Safe for concurrent use.
class OSSImpl final : public Iface {
 public:
  // `diagnostics` receives the names a listing could not read;
  // `list_windows` is how many windows a chunk listing lists at once
  // (WalkOptions::windows).
  explicit OSSImpl(std::unique_ptr<oss::OssClient> client, Diagnostics diagnostics = {},
                   int list_windows = 1)
      : client_(std::move(client)),
        diagnostics_(std::move(diagnostics)),
        list_windows_(list_windows) {}

  // One PutBucket: what OSS answers for an existing bucket is the result.
  Status CreateBucket(const std::string& bucketName, const std::string& projectId,
                      int64_t expireDays) override;
  Result<Names> DeleteChunks(const Filter& f) override;
  // The stream pulls the object's body from the connection as it is read;
  // the size is -1 when the answer has no Content-Length.
  Result<Download> DownloadChunk(const std::string& bucketName,
                                 const std::string& chunkName) override;
  Result<Names> ListBuckets(const std::string& projectId) override;
  // A key that is no chunk name fails the listing (its error text is
  // reported to the diagnostics first).
  Result<Names> ListChunks(const Filter& f, int maxItems) override;
  // Lists under GetPrefixFromMask(prefix): OSS takes a prefix literally, so
  // the mask itself, "*" and all, would list nothing.
  Result<Names> ListObjects(const std::string& bucket, const std::string& prefix, int64_t from,
                            int64_t to) override;
  // Not offered: ErrNotImplemented.
  Result<Names> MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                            const std::string& dstName, const std::string& suffix) override;
  Status Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) override;
  // Removes the keys under "<folder>/" (folder trimmed of "/"); refuses a
  // folder that is empty after the trimming.
  Status Rmrf(const std::string& bucketName, const std::string& folder) override;
  // Sent with Content-Type application/octet-stream; a Size of 0 or less
  // becomes -1 in chunkId.
  Status UploadChunk(ChunkId& chunkId, ReadStream& r) override;
  StoreCapabilities Capabilities() const override;

 private:
  // Lists a bucket under a literal prefix, all pages.
  ObjectLister lister();

  std::unique_ptr<oss::OssClient> client_;
  const Diagnostics diagnostics_;
  const int list_windows_;  // windows ListChunks lists at once
};

// From OSS_ENDPOINT, OSS_ACCESS_KEY and OSS_SECRET_KEY. Fails on an unusable
// endpoint or a key id without its secret; sends nothing.
Result<std::unique_ptr<OSSImpl>> newOSSImpl(const EnvLookup& env, StoreOptions options = {});

}  // namespace vesk
