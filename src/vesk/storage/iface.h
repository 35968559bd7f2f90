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

// An object opened for reading. The caller owns the stream, reads it to its
// end and closes it (destroying it closes it too); it holds what it reads
// from (connection, file) and may outlive the backend. Not safe for
// concurrent use. `size` is the object's length in bytes, -1 where the
// store does not tell it.
struct Download {
  std::unique_ptr<ReadStream> stream;
  int64_t size = 0;
};

using Names = std::vector<std::string>;

// The one storage interface over every store. Every operation of every
// backend is safe to call concurrently on one instance. Arguments are only
// read, except where an operation says what it changes; every result
// (lists, streams) is the caller's own, sharing nothing with the backend.
// Failures say their kind by code, the same on every store: a missing
// object or bucket is kNotFound, one that is there already kAlreadyExists,
// a refusal of the store kPermissionDenied; a store's answer keeps its HTTP
// status and the store's own error code beside it, and the message is the
// text users see.
class Iface {
 public:
  virtual ~Iface() = default;

  // Makes the bucket if missing, with objects expiring after expireDays
  // where the store supports a retention rule.
  virtual Status CreateBucket(const std::string& bucketName, const std::string& projectId,
                              int64_t expireDays) = 0;
  // Deletes up to 1000 chunks of one stream up to f.TimeTo; returns the
  // names deleted.
  virtual Result<Names> DeleteChunks(const Filter& f) = 0;
  // Opens one object for reading; see Download for who owns what.
  virtual Result<Download> DownloadChunk(const std::string& bucketName,
                                         const std::string& chunkName) = 0;
  // The names of the project's buckets (of every bucket where the store has
  // no projects), in the store's order.
  virtual Result<Names> ListBuckets(const std::string& projectId) = 0;
  // At most maxItems chunk names of one stream inside the filter's window.
  virtual Result<Names> ListChunks(const Filter& f, int maxItems) = 0;
  // Names matching the mask `prefix`, modified strictly between from and to
  // (Unix seconds, 0 = open side).
  virtual Result<Names> ListObjects(const std::string& bucket, const std::string& prefix,
                                    int64_t from, int64_t to) = 0;
  // Merges the objects matching the mask srcFolder into compounds under
  // dstName; returns the compounds' names. The sources stay.
  virtual Result<Names> MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                                    const std::string& dstName, const std::string& suffix) = 0;
  // Not offered by any store: ErrNotImplemented.
  virtual Status MoveObject(const std::string& objid, const std::string& fromBucket,
                            const std::string& toBucket) {
    (void)objid, (void)fromBucket, (void)toBucket;
    return ErrNotImplemented();
  }
  // Deletes the objects named by the chunks' ChunkName. Sorts the caller's
  // `chunks` in place by ChunkName (the order its groups are cut in); the
  // elements themselves are left as they are.
  virtual Status Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) = 0;
  // Deletes everything below the folder.
  virtual Status Rmrf(const std::string& bucketName, const std::string& folder) = 0;
  // Stores r, read to its end, under CreateChunkPath(chunkId) in
  // chunkId.BucketName. The stream stays the caller's: it is read, never
  // closed, and not used after the call. Fills in the caller's chunkId:
  // backends that take a stream of unknown length set its Size to -1 (when
  // it was 0 or less: the length was not known); nothing else of it
  // changes.
  virtual Status UploadChunk(ChunkId& chunkId, ReadStream& r) = 0;
  // What this store can do and how it differs from the others; asks the
  // store nothing.
  virtual StoreCapabilities Capabilities() const = 0;
};

}  // namespace vesk
