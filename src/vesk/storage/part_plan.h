#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

// Limits of S3-style multipart uploads: every part but the last holds at
// least kMinPartSize bytes, and no part (nor one server-side copy) more than
// kMaxPartSize.
inline constexpr int64_t kMinPartSize = 5242880;     // 5 MiB
inline constexpr int64_t kMaxPartSize = 5368709120;  // 5 GiB

// A run of bytes of one chunk of a group.
struct PartPiece {
  size_t chunk = 0;    // position of the chunk in the group
  int64_t offset = 0;  // of the first byte within the chunk
  int64_t length = 0;

  bool operator==(const PartPiece&) const = default;
};

// One part of a compound object: either one piece copied inside the service
// (a whole chunk or a range of it), or pieces downloaded back to back into
// the group's local file and uploaded from there.
struct PlannedPart {
  bool upload = false;
  std::vector<PartPiece> pieces;  // a copy has exactly one
  int64_t length = 0;             // the pieces' sum
  // Uploads: where the part's bytes start in the local file, which holds
  // the uploaded parts back to back in part order.
  int64_t file_offset = 0;

  bool operator==(const PlannedPart&) const = default;
};

// The parts of a multipart upload whose concatenation is the chunks of
// `sizes` (bytes per chunk, in the group's name order) back to back, with
// every part but the last of at least kMinPartSize and none over
// kMaxPartSize. Chunks over kMinPartSize ("large") are copied inside the
// service as far as the part limits allow; the others travel through the
// program. Empty chunks take no part; only empty chunks give no parts.
std::vector<PlannedPart> PlanParts(const std::vector<int64_t>& sizes);

// Bytes of the plan that travel through the program (its uploaded parts).
int64_t DownloadedBytes(const std::vector<PlannedPart>& plan);

}  // namespace vesk
