#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/backends/s3/s3_client.h"
#include "vesk/base/env.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/object.h"
#include "vesk/storage/store_options.h"
#include "vesk/storage/walk.h"

namespace vesk {

// The S3 client settings for MinIO: MINIO_ENDPOINT ("host" or "host:port",
// no scheme), path-style addressing, Signature V4 in region "us-east-1",
// TLS when MINIO_SECURE is exactly "1" or "true", keys MINIO_ACCESS_KEY and
// MINIO_SECRET_KEY (both empty: unsigned, anonymous requests). Fails on an
// endpoint that is no valid host[:port] and on a key id without its secret.
Result<s3::S3Config> MinioConfigFromEnv(const EnvLookup& env);

// Iface over MinIO, or any service that speaks the S3 REST interface at an
// address of its own. Holds the S3 client and nothing else: every
// operation asks the service. Merges compose objects inside the service:
// large chunks by part copies, the small ones uploaded as parts, all in name
// order. Safe for concurrent use.
class MinioImpl final : public Iface {
 public:
  // `diagnostics` receives the refused keys of DeleteChunks and the names
  // a listing could not read; `list_windows` is how many windows a chunk
  // listing lists at once (WalkOptions::windows).
  explicit MinioImpl(std::unique_ptr<s3::S3Client> client, Diagnostics diagnostics = {},
                     int list_windows = 1)
      : client_(std::move(client)),
        diagnostics_(std::move(diagnostics)),
        list_windows_(list_windows) {}

  // CreateBucket without a location (us-east-1); when that fails, a bucket
  // that exists anyway (HeadBucket) is success. No life span is set.
  Status CreateBucket(const std::string& bucketName, const std::string& projectId,
                      int64_t expireDays) override;
  // Keys the service refuses to delete are each reported to the
  // diagnostics ("error deleting object <key>: <reason>") and fail the call
  // with one error that lists them all.
  Result<Names> DeleteChunks(const Filter& f) override;
  // The stream pulls the object's body from the connection as it is read.
  Result<Download> DownloadChunk(const std::string& bucketName,
                                 const std::string& chunkName) override;
  Result<Names> ListBuckets(const std::string& projectId) override;
  // A key that is no chunk name fails the listing (its error text is
  // reported to the diagnostics first).
  Result<Names> ListChunks(const Filter& f, int maxItems) override;
  Result<Names> ListObjects(const std::string& bucket, const std::string& prefix, int64_t from,
                            int64_t to) override;
  // Groups of at most 1000 chunks under 5 GiB, level by level; the
  // temporary folder of each level is removed when the merge ends
  // (minio_merge.cc).
  Result<Names> MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                            const std::string& dstName, const std::string& suffix) override;
  // A group whose keys the service refused fails with an error naming them.
  Status Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) override;
  // Removes the keys under "<folder>/" (folder trimmed of "/"); refuses a
  // folder that is empty after the trimming.
  Status Rmrf(const std::string& bucketName, const std::string& folder) override;
  // Content type application/octet-stream. A Size of 0 or less becomes -1
  // in chunkId (length unknown); an unknown or large length goes up as a
  // multipart upload in parts of 5 MiB, held in memory one at a time
  // (minio_upload.cc). A stream that holds more or fewer bytes than a
  // positive Size fails and stores nothing.
  Status UploadChunk(ChunkId& chunkId, ReadStream& r) override;
  StoreCapabilities Capabilities() const override;

  // Chunks per compound of MergeChunks.
  static constexpr int kMergeGroup = 1000;

 private:
  // Lists a bucket under a literal prefix, all pages.
  ObjectLister lister();
  // Writes the compound object dstName from one group (minio_merge.cc).
  Result<ChunkId> mergePart(const std::string& bucketName, const std::vector<ChunkId>& files,
                            const std::string& dstName);
  // The multipart branch of UploadChunk; length -1: unknown.
  Status uploadInParts(const std::string& bucket, const std::string& key, ReadStream& r,
                       int64_t length);

  std::unique_ptr<s3::S3Client> client_;
  const Diagnostics diagnostics_;
  const int list_windows_;  // windows ListChunks lists at once
};

// Sends nothing.
Result<std::unique_ptr<MinioImpl>> newMinioImpl(const EnvLookup& env, StoreOptions options = {});

}  // namespace vesk
