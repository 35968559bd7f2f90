// UploadChunk of MinioImpl: one PutObject for a body of known length up to
// one part, a multipart upload in parts of 5 MiB for anything else.

#include <fmt/format.h>

#include "vesk/backends/minio/minio_impl.h"
#include "vesk/backends/s3/upload_guard.h"
#include "vesk/chunk/keys.h"

namespace vesk {
namespace {

constexpr int64_t kPartSize = 5242880;
constexpr const char* kContentType = "application/octet-stream";

// Reads until buf holds n bytes or the stream ends.
Status ReadFull(ReadStream& r, std::string& buf, size_t n) {
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    VESK_ASSIGN_OR_RETURN(size_t k, r.Read(buf.data() + got, n - got));
    if (k == 0) break;
    got += k;
  }
  buf.resize(got);
  return Status::OK();
}

Status LengthMismatch(const std::string& key, int64_t want, const std::string& what) {
  return InvalidArgument(
      fmt::format("upload of '{}': the stream holds {} than the {} bytes the chunk's Size gives",
                  key, what, want));
}

}  // namespace

Status MinioImpl::UploadChunk(ChunkId& chunkId, ReadStream& r) {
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
  std::string body;
  VESK_RETURN_IF_ERROR(ReadFull(r, body, static_cast<size_t>(length) + 1));
  if (static_cast<int64_t>(body.size()) < length) return LengthMismatch(key, length, "fewer bytes");
  if (static_cast<int64_t>(body.size()) > length) return LengthMismatch(key, length, "more bytes");
  StringReadStream s(std::move(body));
  return client_->PutObject(chunkId.BucketName, key, s, length, kContentType);
}

Status MinioImpl::uploadInParts(const std::string& bucket, const std::string& key, ReadStream& r,
                                int64_t length) {
  std::string part;
  VESK_RETURN_IF_ERROR(ReadFull(r, part, kPartSize));
  std::string next;
  VESK_RETURN_IF_ERROR(ReadFull(r, next, kPartSize));
  if (next.empty()) {
    if (length >= 0) return LengthMismatch(key, length, "fewer bytes");
    // A stream of unknown length that fits one part goes as one object.
    StringReadStream s(std::move(part));
    const int64_t n = *s.Length();
    return client_->PutObject(bucket, key, s, n, kContentType);
  }

  VESK_ASSIGN_OR_RETURN(std::string upload_id,
                        client_->CreateMultipartUpload(bucket, key, kContentType));
  s3::AbortUploadGuard abort(*client_, bucket, key, upload_id);

  std::vector<std::pair<int, std::string>> parts;
  int64_t total = 0;
  for (int number = 1;; ++number) {
    total += static_cast<int64_t>(part.size());
    if (length >= 0 && total > length) return LengthMismatch(key, length, "more bytes");
    StringReadStream s(std::move(part));
    const int64_t n = *s.Length();
    VESK_ASSIGN_OR_RETURN(std::string etag,
                          client_->UploadPart(bucket, key, upload_id, number, s, n));
    parts.emplace_back(number, std::move(etag));
    if (next.empty()) break;
    part = std::move(next);
    VESK_RETURN_IF_ERROR(ReadFull(r, next, kPartSize));
  }
  if (length >= 0 && total < length) return LengthMismatch(key, length, "fewer bytes");
  VESK_RETURN_IF_ERROR(client_->CompleteMultipartUpload(bucket, key, upload_id, parts).status());
  abort.Disarm();
  return Status::OK();
}

}  // namespace vesk
