#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vesk/base/env.h"
#include "vesk/base/status.h"
#include "vesk/chunk/chunk.h"
#include "vesk/io/stream.h"
#include "vesk/storage/capabilities.h"

namespace vesk {

// An object opened for reading: the caller owns and closes the stream.
struct Download {
  std::unique_ptr<ReadStream> stream;
  int64_t size = 0;
};

using Names = std::vector<std::string>;

// The one storage interface over every store. Every operation of every
// backend is safe to call concurrently on one instance.
class Iface {
 public:
  virtual ~Iface() = default;

  // Makes the bucket if missing, with objects expiring after expireDays
  // where the store supports a retention rule.
  virtual Status CreateBucket(const std::string& bucketName, const std::string& projectId,
                              int64_t expireDays) = 0;
  // Deletes up to 1000 chunks of one stream up to f.TimeTo; returns them.
  virtual Result<Names> DeleteChunks(const Filter& f) = 0;
  virtual Result<Download> DownloadChunk(const std::string& bucketName,
                                         const std::string& chunkName) = 0;
  virtual Result<Names> ListBuckets(const std::string& projectId) = 0;
  // At most maxItems chunk names of one stream inside the filter's window.
  virtual Result<Names> ListChunks(const Filter& f, int maxItems) = 0;
  // Names matching the mask `prefix`, modified strictly between from and to
  // (Unix seconds, 0 = open side).
  virtual Result<Names> ListObjects(const std::string& bucket, const std::string& prefix,
                                    int64_t from, int64_t to) = 0;
  virtual Result<Names> MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                                    const std::string& dstName, const std::string& suffix) = 0;
  virtual Status MoveObject(const std::string& objid, const std::string& fromBucket,
                            const std::string& toBucket) = 0;
  // Deletes the objects named by the chunks' ChunkName; sorts `chunks`.
  virtual Status Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) = 0;
  virtual Status Rmrf(const std::string& bucketName, const std::string& folder) = 0;
  // Stores r, read to its end, under CreateChunkPath(chunkId). The stream
  // stays the caller's. Backends may adjust chunkId.Size.
  virtual Status UploadChunk(ChunkId& chunkId, ReadStream& r) = 0;
  // What this store can do and how it differs from the others; asks the
  // store nothing.
  virtual StoreCapabilities Capabilities() const = 0;
};

}  // namespace vesk
