#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesk/backends/azblob/azblob_client.h"
#include "vesk/base/env.h"
#include "vesk/storage/deletion.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/object.h"
#include "vesk/storage/store_options.h"

namespace vesk {

// Iface over Azure Blob Storage: a bucket is a container of one storage
// account, an object a block blob. Holds the client (endpoint, account key,
// transport) and nothing else: every operation asks the service. Merges are
// assembled inside the service (Put Block From URL, azblob_merge.cc). Safe
// for concurrent use.
class AzblobImpl final : public Iface {
 public:
  // `diagnostics` receives the blobs DeleteChunks could not delete and the
  // names a listing could not read; `list_windows` is how many windows a
  // chunk listing lists at once (WalkOptions::windows).
  explicit AzblobImpl(std::unique_ptr<azblob::AzblobClient> client, Diagnostics diagnostics = {},
                      int list_windows = 1)
      : client_(std::move(client)),
        diagnostics_(std::move(diagnostics)),
        list_windows_(list_windows) {}

  // Create Container, private; an existing container ("ContainerAlreadyExists")
  // is success. Containers get no life span. Other failures: "unable to
  // create container: <cause>".
  Status CreateBucket(const std::string& bucketName, const std::string& projectId,
                      int64_t expireDays) override;
  // Blobs the service refuses to delete are each reported to the
  // diagnostics ("error deleting object <name>: <reason>") and left out; an absent blob
  // counts as deleted. Deletions run 16 at a time.
  Result<Names> DeleteChunks(const Filter& f) override;
  // The stream pulls the blob's body from the connection as it is read.
  Result<Download> DownloadChunk(const std::string& bucketName,
                                 const std::string& chunkName) override;
  // Every container of the account, whatever the project; a failure is
  // "list containers: <cause>".
  Result<Names> ListBuckets(const std::string& projectId) override;
  // A name that is no chunk key fails the listing (its error text is
  // reported to the diagnostics first).
  Result<Names> ListChunks(const Filter& f, int maxItems) override;
  Result<Names> ListObjects(const std::string& bucket, const std::string& prefix, int64_t from,
                            int64_t to) override;
  // Groups of at most 1000 blobs, each compound staged block by block from
  // its sources inside the service under a one-hour read-only SAS and
  // committed with one Put Block List; level by level through a temporary
  // folder that is removed at the end (azblob_merge.cc).
  Result<Names> MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                            const std::string& dstName, const std::string& suffix) override;
  // Groups of 1000, ten groups at a time, each deleting 16 blobs at a time;
  // blobs the service refused fail the call with an error naming them.
  Status Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) override;
  // Removes the blobs under "<folder>/" (folder trimmed of "/"); refuses a
  // folder that is empty after the trimming.
  Status Rmrf(const std::string& bucketName, const std::string& folder) override;
  // One Put Blob for a body of at most one block; otherwise blocks of 4 MiB,
  // four in flight, and one Put Block List (azblob_upload.cc). Every request
  // states its length. A Size of 0 or less becomes -1 in chunkId (length
  // unknown); a stream holding more or fewer bytes than a positive Size
  // fails and stores nothing.
  Status UploadChunk(ChunkId& chunkId, ReadStream& r) override;
  StoreCapabilities Capabilities() const override;

  // Blobs per compound of MergeChunks.
  static constexpr int kMergeGroup = 1000;

 private:
  // Lists a container under a literal prefix, all pages.
  ObjectLister lister();
  // Deletes each blob with its own request, 16 at a time; the refusals in
  // the order of names. An absent blob is no refusal.
  Result<std::vector<KeyRefusal>> deleteBlobs(const std::string& bucket,
                                              const std::vector<std::string>& names);
  // Writes the compound blob dstName from one group (azblob_merge.cc).
  Result<ChunkId> mergePart(const std::string& bucketName, const std::vector<ChunkId>& src,
                            const std::string& dstName);
  // The staged-block branch of UploadChunk (azblob_upload.cc).
  Status uploadInBlocks(const std::string& bucket, const std::string& blob, ReadStream& r,
                        int64_t length);

  std::unique_ptr<azblob::AzblobClient> client_;
  const Diagnostics diagnostics_;
  const int list_windows_;  // windows ListChunks lists at once
};

// From the environment (azblob::AzblobConfigFromEnv); sends nothing.
Result<std::unique_ptr<AzblobImpl>> newAzblobImpl(const EnvLookup& env, StoreOptions options = {});

}  // namespace vesk
