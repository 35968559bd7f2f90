// UploadChunk of AzblobImpl: one Put Blob for a body of at most one block,
// staged blocks and one Put Block List for anything else. Every request
// states its length (the service refuses chunked bodies), and memory stays
// bounded by the blocks in flight.

#include <deque>
#include <future>

#include <fmt/format.h>

#include "vesk/auth/crypto.h"
#include "vesk/backends/azblob/azblob_impl.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/names.h"
#include "vesk/storage/part_reader.h"

namespace vesk {
namespace {

constexpr int64_t kBlockSize = 4 << 20;
// Blocks sent at once: with the one being read, at most five blocks are in
// memory.
constexpr size_t kBlocksInFlight = 4;

Status LengthMismatch(const std::string& blob, int64_t want, const std::string& what) {
  return InvalidArgument(
      fmt::format("upload of '{}': the stream holds {} than the {} bytes the chunk's Size gives",
                  blob, what, want));
}

// The id of block n of an upload: six bytes of n, big-endian, in base64, so
// every id of a blob has the same length (eight characters, no "=").
std::string UploadBlockId(uint64_t n) {
  std::string raw(6, '\0');
  for (int i = 5; i >= 0; --i, n >>= 8) raw[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
  return auth::Base64(raw);
}

}  // namespace

Status AzblobImpl::UploadChunk(ChunkId& chunkId, ReadStream& r) {
  VESK_RETURN_IF_ERROR(CheckNames(chunkId));
  const std::string blob = CreateChunkPath(chunkId);
  const std::string& bucket = chunkId.BucketName;
  VESK_RETURN_IF_ERROR(azblob::CheckContainerName(bucket));
  if (chunkId.Size <= 0) chunkId.Size = -1;
  const int64_t length = chunkId.Size;
  // A file (or anything that can start again) of the stated length goes
  // as it is.
  if (length >= 0 && length <= kBlockSize && r.Length() == length && r.Rewind().ok()) {
    return client_->PutBlob(bucket, blob, r, length);
  }
  return uploadInBlocks(bucket, blob, r, length);
}

Status AzblobImpl::uploadInBlocks(const std::string& bucket, const std::string& blob, ReadStream& r,
                                  int64_t length) {
  PartReader parts(r, kBlockSize);
  VESK_RETURN_IF_ERROR(parts.Next());
  if (parts.last()) {
    if (length >= 0 && parts.total() != length) {
      return LengthMismatch(blob, length, parts.total() < length ? "fewer bytes" : "more bytes");
    }
    return client_->PutBlob(bucket, blob, parts.stream(), parts.total());
  }

  // Each block is sent by a task of its own that owns a copy of the bytes;
  // the oldest task is waited for before another block is read beyond the
  // limit.
  std::deque<std::future<Status>> in_flight;
  auto wait_oldest = [&]() -> Status {
    Status st = in_flight.front().get();
    in_flight.pop_front();
    return st;
  };
  auto drain = [&](Status first) {
    while (!in_flight.empty()) {
      Status st = wait_oldest();
      if (first.ok()) first = st;
    }
    return first;
  };
  std::vector<std::string> ids;
  for (;;) {
    if (length >= 0 && parts.total() > length) {
      return drain(LengthMismatch(blob, length, "more bytes"));
    }
    ids.push_back(UploadBlockId(ids.size()));
    in_flight.push_back(std::async(
        std::launch::async, [this, &bucket, &blob, id = ids.back(), data = parts.part()] {
          StringReadStream body(data);
          return client_->PutBlock(bucket, blob, id, body, static_cast<int64_t>(data.size()));
        }));
    if (in_flight.size() >= kBlocksInFlight) {
      Status st = wait_oldest();
      if (!st.ok()) return drain(st);
    }
    if (parts.last()) break;
    if (Status st = parts.Next(); !st.ok()) return drain(st);
  }
  VESK_RETURN_IF_ERROR(drain(Status::OK()));
  if (length >= 0 && parts.total() < length) return LengthMismatch(blob, length, "fewer bytes");
  // Blocks that are never committed are discarded by the service.
  return client_->PutBlockList(bucket, blob, ids);
}

}  // namespace vesk
