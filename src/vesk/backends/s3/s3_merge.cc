// MergeChunks of S3Impl: compound objects made by multipart uploads whose
// parts are server-side copies of the large chunks and, last, one part with
// every small chunk of the group.

#include <fmt/format.h>

#include "vesk/backends/s3/s3_impl.h"
#include "vesk/backends/s3/upload_guard.h"
#include "vesk/chunk/grouping.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/merge_file.h"
#include "vesk/storage/merge_passes.h"

namespace vesk {
namespace {

// S3 requires every part but the last to be larger than 5 MiB; smaller
// chunks travel through the program.
constexpr int64_t kSmallChunk = 5242880;

// Holds one unit of the instance's transfer limit.
class Slot {
 public:
  explicit Slot(std::counting_semaphore<>& s) : s_(&s) { s_->acquire(); }
  ~Slot() { Release(); }
  void Release() {
    if (s_ != nullptr) s_->release();
    s_ = nullptr;
  }

 private:
  std::counting_semaphore<>* s_;
};

struct SmallPart {
  const ChunkId* chunk;
  int64_t offset;  // in the temporary file
};

}  // namespace

Result<Names> S3Impl::MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                                  const std::string& dstName, const std::string& suffix) {
  std::vector<ChunkId> files;
  VESK_RETURN_IF_ERROR(walkObjects(bucketName, srcFolder, 0, 0, [&](const ObjectInfo& o) {
    ChunkId c;
    c.ChunkName = o.key;
    c.Size = o.size;
    c.Objid = o.etag;
    files.push_back(std::move(c));
  }));
  return mergeChunksPaths(bucketName, std::move(files), dstName, suffix);
}

Result<Names> S3Impl::mergeChunksPaths(const std::string& bucketName, std::vector<ChunkId> files,
                                       const std::string& dstName, const std::string& suffix) {
  MergePassOptions passes;
  passes.portion = 10000;
  passes.merge_part = [&](const std::vector<ChunkId>& parts, const std::string& key) {
    return mergePart(bucketName, parts, key);
  };
  passes.remove_folder = [&](const std::string& folder) { return Rmrf(bucketName, folder); };
  return MergeInPasses(std::move(files), dstName, suffix, passes);
}

Result<ChunkId> S3Impl::mergePart(const std::string& bucketName,
                                  const std::vector<ChunkId>& srcNames,
                                  const std::string& dstName) {
  std::vector<const ChunkId*> large;
  std::vector<SmallPart> small;
  int64_t total = 0;
  int64_t small_total = 0;
  for (const ChunkId& c : srcNames) {
    total += c.Size;
    if (c.Size > kSmallChunk) {
      large.push_back(&c);
    } else {
      small.push_back({&c, small_total});
      small_total += c.Size;
    }
  }

  VESK_ASSIGN_OR_RETURN(std::unique_ptr<MergeFile> file, MergeFile::Create());

  // Each small chunk goes to its own place in the file (the chunks lie in
  // name order there, whichever download finishes first), so the downloads
  // need no lock between them. The transfer slot is held until the answer's
  // headers are in; the body then streams into the file.
  if (!small.empty()) {
    VESK_RETURN_IF_ERROR(runParallel<SmallPart>(
        small, 40, [&](int, const SmallPart& part, SharedError& shared) -> Status {
          if (shared.IsSet()) return shared.Get();
          Slot slot(smp_);
          VESK_ASSIGN_OR_RETURN(http::Response resp,
                                svc_->GetObject(bucketName, part.chunk->ChunkName));
          slot.Release();
          std::string buf(1 << 16, '\0');
          int64_t got = 0;
          for (;;) {
            if (shared.IsSet()) return shared.Get();
            VESK_ASSIGN_OR_RETURN(size_t n, resp.body->Read(buf.data(), buf.size()));
            if (n == 0) break;
            if (got + static_cast<int64_t>(n) > part.chunk->Size) break;
            VESK_RETURN_IF_ERROR(file->WriteAt(buf.data(), n, part.offset + got));
            got += static_cast<int64_t>(n);
          }
          if (got != part.chunk->Size || resp.body->Length().value_or(got) != part.chunk->Size) {
            return Status(StatusCode::kIOError,
                          fmt::format("object '{}' changed while it was merged: it no longer holds "
                                      "the {} bytes listed",
                                      part.chunk->ChunkName, part.chunk->Size));
          }
          return Status::OK();
        }));
  }

  VESK_ASSIGN_OR_RETURN(std::string upload_id, svc_->CreateMultipartUpload(bucketName, dstName));
  s3::AbortUploadGuard abort(*svc_, bucketName, dstName, upload_id);

  std::vector<std::pair<int, std::string>> completedParts(large.size());
  if (!large.empty()) {
    std::vector<size_t> positions(large.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    VESK_RETURN_IF_ERROR(runParallel<size_t>(
        positions, 20, [&](int, const size_t& i, SharedError& shared) -> Status {
          if (shared.IsSet()) return shared.Get();
          Result<std::string> etag = [&] {
            Slot slot(smp_);
            return svc_->UploadPartCopy(bucketName, dstName, upload_id, static_cast<int>(i + 1),
                                        bucketName, large[i]->ChunkName);
          }();
          if (!etag.ok()) return etag.status();
          if (shared.IsSet()) return shared.Get();
          completedParts[i] = {static_cast<int>(i + 1), std::move(*etag)};  // own slot: no lock
          return Status::OK();
        }));
  }

  if (!small.empty()) {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<FileReadStream> body, FileReadStream::Open(file->path()));
    const int part = static_cast<int>(large.size()) + 1;
    VESK_ASSIGN_OR_RETURN(std::string etag, svc_->UploadPart(bucketName, dstName, upload_id, part,
                                                             *body, small_total));
    completedParts.emplace_back(part, std::move(etag));
  }

  VESK_ASSIGN_OR_RETURN(std::string etag, svc_->CompleteMultipartUpload(bucketName, dstName,
                                                                        upload_id, completedParts));
  abort.Disarm();
  ChunkId result;
  result.Objid = std::move(etag);
  result.Size = total;
  result.ChunkName = dstName;
  return result;
}

}  // namespace vesk
