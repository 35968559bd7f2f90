#pragma once

#include <cstdint>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/backends/s3/s3_client.h"
#include "vesk/base/status.h"
#include "vesk/chunk/chunk.h"

namespace vesk::s3 {

// How one compound object of an S3-style store is written.
struct PartMergeOptions {
  // The store instance's limit on transfers in flight (downloads, part
  // copies and part uploads of all its merges), held while a request waits
  // for its answer; null: no limit beyond the widths below.
  std::counting_semaphore<>* slots = nullptr;
  // Downloads, and then parts, of one compound at once.
  int downloads_in_flight = 1;
  int parts_in_flight = 1;
  // A compound of one part is written with one request instead of a
  // multipart upload: CopyObject of its one chunk, or PutObject of the
  // bytes gathered locally.
  bool single_request = false;
  // The compound's entity tag is wanted: where the completion's answer
  // leaves it out (Ceph's RADOS Gateway), a HeadObject asks for it.
  bool needs_etag = false;
};

// Writes `key` of `bucket` as the chunks of `group` (ChunkName and Size,
// in the order given) back to back, as PlanParts cuts them into parts of a
// multipart upload: large chunks copied inside the service (whole or in
// ranges), small chunks and the heads of some large ones downloaded into a
// local temporary file and uploaded from there. A group without bytes
// gives an empty object (PutObject), since S3 refuses to complete an
// upload of no parts. A downloaded chunk that no longer holds its listed
// Size fails the merge. Every way out after CreateMultipartUpload but
// success aborts the upload; the local file is removed on every way out.
// Returns the new object's ETag: empty for an empty object, for one
// written by PutObject, and where the service does not name it unless
// needs_etag.
Result<std::string> MergeByParts(S3Client& client, const std::string& bucket,
                                 const std::vector<ChunkId>& group, const std::string& key,
                                 const PartMergeOptions& options);

// Reads "bytes first-last/total" (a Content-Range answer to a ranged GET)
// strictly; nullopt for anything else ("*" totals included).
struct ContentRange {
  int64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

}  // namespace vesk::s3
