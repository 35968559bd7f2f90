// MergeChunks of MinioImpl: each group's compound object is composed inside
// the service from its large chunks, whole and in name order, followed by
// one temporary object that holds all its small chunks back to back.

#include <fmt/format.h>

#include "vesk/backends/minio/minio_impl.h"
#include "vesk/backends/s3/upload_guard.h"
#include "vesk/base/log.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/merge_file.h"
#include "vesk/storage/merge_passes.h"

namespace vesk {
namespace {

// S3 requires every part but the last to be larger than 5 MiB; smaller
// chunks travel through the program.
constexpr int64_t kSmallChunk = 5242880;
// The largest object one CopyObject, and the largest part one
// UploadPartCopy, may copy.
constexpr int64_t kMaxCopy = 5368709120;

// Appends the whole object to the file at offset; returns the bytes written.
Result<int64_t> AppendObject(s3::S3Client& client, const std::string& bucket,
                             const std::string& key, MergeFile& file, int64_t offset) {
  VESK_ASSIGN_OR_RETURN(http::Response resp, client.GetObject(bucket, key));
  std::string buf(1 << 16, '\0');
  int64_t got = 0;
  for (;;) {
    VESK_ASSIGN_OR_RETURN(size_t n, resp.body->Read(buf.data(), buf.size()));
    if (n == 0) return got;
    VESK_RETURN_IF_ERROR(file.WriteAt(buf.data(), n, offset + got));
    got += static_cast<int64_t>(n);
  }
}

}  // namespace

Result<Names> MinioImpl::MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                                     const std::string& dstName, const std::string& suffix) {
  MergePassOptions passes;
  passes.portion = 1000;
  passes.merge_part = [&](const std::vector<ChunkId>& parts, const std::string& key) {
    return mergePart(bucketName, parts, key);
  };
  passes.remove_folder = [&](const std::string& folder) { return Rmrf(bucketName, folder); };
  return MergeMatchingObjects(lister(), bucketName, srcFolder, dstName, suffix, passes);
}

Result<ChunkId> MinioImpl::mergePart(const std::string& bucketName,
                                     const std::vector<ChunkId>& files,
                                     const std::string& dstName) {
  std::vector<ChunkId> sources;
  std::vector<const ChunkId*> small;
  int64_t total = 0;
  for (const ChunkId& c : files) {
    total += c.Size;
    if (c.Size > kSmallChunk) {
      sources.push_back(c);
    } else {
      small.push_back(&c);
    }
  }

  // Removes the temporary object of the small chunks on every way out.
  struct RemoveObject {
    s3::S3Client* client;
    const std::string& bucket;
    std::string key;
    ~RemoveObject() {
      if (key.empty()) return;
      const Status removed = client->DeleteObject(bucket, key);
      if (!removed.ok()) {
        VESK_LOG("merge: temporary object '{}' not removed: {}", key, removed.message());
      }
    }
  } tmp_object{client_.get(), bucketName, ""};

  if (!small.empty()) {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<MergeFile> file, MergeFile::Create());
    int64_t size = 0;
    for (const ChunkId* c : small) {
      VESK_ASSIGN_OR_RETURN(int64_t n,
                            AppendObject(*client_, bucketName, c->ChunkName, *file, size));
      size += n;
    }
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<FileReadStream> body, FileReadStream::Open(file->path()));
    ChunkId tmp;
    tmp.BucketName = bucketName;
    tmp.ChunkName = CreateTmpFile(CreateTmpFolder());
    tmp.Size = size;
    Status uploaded = UploadChunk(tmp, *body);
    // Removed even after a failed upload: a multipart upload may have
    // completed before its answer was lost.
    tmp_object.key = tmp.ChunkName;
    VESK_RETURN_IF_ERROR(uploaded);
    ChunkId source;
    source.ChunkName = tmp.ChunkName;
    source.Size = size;
    sources.push_back(std::move(source));
  }

  VESK_RETURN_IF_ERROR(compose(bucketName, sources, dstName));
  ChunkId result;
  result.ChunkName = dstName;
  result.Size = total;
  return result;
}

Status MinioImpl::compose(const std::string& bucketName, const std::vector<ChunkId>& sources,
                          const std::string& dstName) {
  if (sources.size() == 1 && sources[0].Size <= kMaxCopy) {
    return client_->CopyObject(bucketName, dstName, bucketName, sources[0].ChunkName).status();
  }
  VESK_ASSIGN_OR_RETURN(std::string upload_id, client_->CreateMultipartUpload(bucketName, dstName));
  s3::AbortUploadGuard abort(*client_, bucketName, dstName, upload_id);

  std::vector<std::pair<int, std::string>> parts;
  for (const ChunkId& src : sources) {
    // A source of at most 5 GiB is one part; a bigger one is cut into
    // even ranges of at most 5 GiB each.
    const int64_t pieces = src.Size <= kMaxCopy ? 1 : (src.Size + kMaxCopy - 1) / kMaxCopy;
    for (int64_t i = 0; i < pieces; ++i) {
      std::string range;
      if (pieces > 1) {
        const int64_t first = src.Size * i / pieces;
        const int64_t last = src.Size * (i + 1) / pieces - 1;
        range = fmt::format("bytes={}-{}", first, last);
      }
      const int number = static_cast<int>(parts.size()) + 1;
      VESK_ASSIGN_OR_RETURN(std::string etag,
                            client_->UploadPartCopy(bucketName, dstName, upload_id, number,
                                                    bucketName, src.ChunkName, range));
      parts.emplace_back(number, std::move(etag));
    }
  }
  VESK_RETURN_IF_ERROR(
      client_->CompleteMultipartUpload(bucketName, dstName, upload_id, parts).status());
  abort.Disarm();
  return Status::OK();
}

}  // namespace vesk
