#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vesk/backends/fs/beneath.h"
#include "vesk/backends/fs/tree_walk.h"
#include "vesk/base/env.h"
#include "vesk/storage/deletion.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/store_options.h"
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
  // `diagnostics` receives the files DeleteChunks could not remove.
  explicit FSImpl(std::string root, Diagnostics diagnostics = {})
      : root_(std::move(root)), diagnostics_(std::move(diagnostics)) {}

  Status CreateBucket(const std::string& bucketName, const std::string& projectId,
                      int64_t expireDays) override;
  // A file that stays is reported to the diagnostics ("error deleting
  // object <path>: <reason>") and left out of the result.
  Result<Names> DeleteChunks(const Filter& f) override;
  Result<Download> DownloadChunk(const std::string& bucketName,
                                 const std::string& chunkName) override;
  Result<Names> ListBuckets(const std::string& projectId) override;
  Result<Names> ListChunks(const Filter& f, int maxItems) override;
  Result<Names> ListObjects(const std::string& bucket, const std::string& prefix, int64_t from,
                            int64_t to) override;
  Result<Names> MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                            const std::string& dstName, const std::string& suffix) override;
  Status Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) override;
  Status Rmrf(const std::string& bucketName, const std::string& folder) override;
  Status UploadChunk(ChunkId& chunkId, ReadStream& r) override;
  StoreCapabilities Capabilities() const override;

 private:
  Status ListNames(const std::string& bucket, const std::string& prefix,
                   const std::function<Visit(const std::string&)>& visit) override;

  // bucket/rel, cleaned, relative to the root: refused when it names the
  // root itself or climbs out of it by "..", or holds a NUL.
  Result<std::string> RelInRoot(std::string_view bucket, std::string_view rel) const;
  // The root, made first when `make` and missing.
  Result<fsbeneath::Root> OpenRoot(bool make) const;
  // Walks from the directory part of prefix in bucket; skips what the key
  // layout rules out when `chunk_layout`. A start that is not there visits
  // nothing.
  Status Walk(const std::string& bucket, const std::string& prefix,
              const std::function<Visit(const fswalk::Entry&)>& visit, bool chunk_layout) const;
  // Removes the entry rel (named key, at path, in a refusal); nullopt when
  // it is gone.
  std::optional<KeyRefusal> RemoveKey(const fsbeneath::Root& root, const std::string& rel,
                                      const std::string& key, const std::string& path) const;

  std::string root_;
  const Diagnostics diagnostics_;
};

// From STORAGE_FS_DIR; fails when it is unset or empty. Of `options` only
// the diagnostics apply: the store has no transport, clock or credentials,
// and lists one window at a time (each costs no round trip).
Result<std::unique_ptr<FSImpl>> newFSImpl(const EnvLookup& env, StoreOptions options = {});

// mkdir -p with mode 0755; an existing directory is success.
Status ensureDir(const std::string& dirName);

}  // namespace vesk
