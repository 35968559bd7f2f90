#pragma once

#include <memory>
#include <string>

#include "vesk/base/env.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/walk.h"

namespace vesk {

// Iface over a local directory tree: a bucket is a directory below the root
// (STORAGE_FS_DIR, made on demand like any other directory), an object a file
// at the path given by its key; with an empty bucket the key is taken from
// the root. No bucket, key, folder or object id may name the root itself or
// lead outside it: such paths, and symbolic links that lead out, are refused
// before anything is touched. Removals that fail (other than for an absent
// entry) are never reported as done. Holds no mutable state; safe for
// concurrent use.
class FSImpl final : public Iface, private PrefixLister {
 public:
  explicit FSImpl(std::string root) : root_(std::move(root)) {}

  Status CreateBucket(const std::string& bucketName, const std::string& projectId,
                      int64_t expireDays) override;
  Result<Names> DeleteChunks(const Filter& f) override;
  Result<Download> DownloadChunk(const std::string& bucketName,
                                 const std::string& chunkName) override;
  Result<Names> ListBuckets(const std::string& projectId) override;
  Result<Names> ListChunks(const Filter& f, int maxItems) override;
  Result<Names> ListObjects(const std::string& bucket, const std::string& prefix, int64_t from,
                            int64_t to) override;
  Result<Names> MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                            const std::string& dstName, const std::string& suffix) override;
  Status MoveObject(const std::string& objid, const std::string& fromBucket,
                    const std::string& toBucket) override;
  Status Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) override;
  Status Rmrf(const std::string& bucketName, const std::string& folder) override;
  Status UploadChunk(ChunkId& chunkId, ReadStream& r) override;

  const std::string& root() const { return root_; }

 private:
  Status ListNames(const std::string& bucket, const std::string& prefix,
                   const std::function<Visit(const std::string&)>& visit) override;

  // root/bucket/rel, cleaned, checked to lie strictly below the root (also
  // through symbolic links, dangling ones included).
  Result<std::string> PathInRoot(std::string_view bucket, std::string_view rel) const;

  std::string root_;
};

// From STORAGE_FS_DIR; fails when it is unset or empty.
Result<std::unique_ptr<Iface>> newFSImpl(const EnvLookup& env);

// mkdir -p with mode 0755; an existing directory is success.
Status ensureDir(const std::string& dirName);

}  // namespace vesk
