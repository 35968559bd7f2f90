// UploadChunk of MinioImpl: one PutObject for a body of known length up to
// one part, a multipart upload in parts of 5 MiB for anything else.

#include <fmt/format.h>

#include "vesk/backends/minio/minio_impl.h"
#include "vesk/backends/s3/upload_guard.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/names.h"
#include "vesk/storage/part_reader.h"

namespace vesk {
namespace {

constexpr int64_t kPartSize = 5242880;
constexpr const char* kContentType = "application/octet-stream";

Status LengthMismatch(const std::string& key, int64_t want, const std::string& what) {
  return InvalidArgument(
      fmt::format("upload of '{}': the stream holds {} than the {} bytes the chunk's Size gives",
                  key, what, want));
}

}  // namespace

Status MinioImpl::UploadChunk(ChunkId& chunkId, ReadStream& r) {
  VESK_RETURN_IF_ERROR(CheckNames(chunkId));
  const std::string key = CreateChunkPath(chunkId);
  if (chunkId.Size <= 0) chunkId.Size = -1;
  const int64_t length = chunkId.Size;
  if (length < 0 || length > kPartSize) {
    return uploadInParts(chunkId.BucketName, key, r, length);
  }
  // A file (or anything that can start again) of the stated length goes
  // as it is; other streams through memory, at most one part.
  if (r.Length() == length && r.Rewind().ok()) {
    return client_->PutObject(chunkId.BucketName, key, r, length, kContentType);
  }
  PartReader body(r, static_cast<size_t>(length));
  VESK_RETURN_IF_ERROR(body.Next());
  if (body.total() < length) return LengthMismatch(key, length, "fewer bytes");
  if (!body.last()) return LengthMismatch(key, length, "more bytes");
  return client_->PutObject(chunkId.BucketName, key, body.stream(), length, kContentType);
}

Status MinioImpl::uploadInParts(const std::string& bucket, const std::string& key, ReadStream& r,
                                int64_t length) {
  PartReader parts(r, kPartSize);
  VESK_RETURN_IF_ERROR(parts.Next());
  if (parts.last()) {
    if (length >= 0) return LengthMismatch(key, length, "fewer bytes");
    // A stream of unknown length that fits one part goes as one object.
    return client_->PutObject(bucket, key, parts.stream(), parts.total(), kContentType);
  }

  VESK_ASSIGN_OR_RETURN(std::string upload_id,
                        client_->CreateMultipartUpload(bucket, key, kContentType));
  s3::AbortUploadGuard abort(*client_, bucket, key, upload_id);

  std::vector<std::pair<int, std::string>> etags;
  for (int number = 1;; ++number) {
    if (length >= 0 && parts.total() > length) return LengthMismatch(key, length, "more bytes");
    const auto n = static_cast<int64_t>(parts.part().size());
    VESK_ASSIGN_OR_RETURN(std::string etag,
                          client_->UploadPart(bucket, key, upload_id, number, parts.stream(), n));
    etags.emplace_back(number, std::move(etag));
    if (parts.last()) break;
    VESK_RETURN_IF_ERROR(parts.Next());
  }
  if (length >= 0 && parts.total() < length) return LengthMismatch(key, length, "fewer bytes");
  VESK_RETURN_IF_ERROR(client_->CompleteMultipartUpload(bucket, key, upload_id, etags).status());
  abort.Disarm();
  return Status::OK();
}

}  // namespace vesk
