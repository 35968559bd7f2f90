#include "vesk/backends/s3/part_merge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "vesk/backends/s3/upload_guard.h"
#include "vesk/base/decimal.h"
#include "vesk/chunk/grouping.h"
#include "vesk/io/stream.h"
#include "vesk/storage/merge_file.h"
#include "vesk/storage/part_plan.h"

namespace vesk::s3 {
namespace {

// Holds one unit of the instance's transfer limit, if it has one.
class Slot {
 public:
  explicit Slot(std::counting_semaphore<>* s) : s_(s) {
    if (s_ != nullptr) s_->acquire();
  }
  ~Slot() { Release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  void Release() {
    if (s_ != nullptr) s_->release();
    s_ = nullptr;
  }

 private:
  std::counting_semaphore<>* s_;
};

// A range of the group's local file as a request body, rewound for a
// retried request. Reads with pread, so that parts of one file go up side
// by side.
class FileRangeStream final : public ReadStream {
 public:
  FileRangeStream(int fd, int64_t offset, int64_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  Result<size_t> Read(char* buf, size_t n) override {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - pos_));
    if (n == 0) return size_t{0};
    for (;;) {
      const ssize_t r = ::pread(fd_, buf, n, offset_ + pos_);
      if (r > 0) {
        pos_ += r;
        return static_cast<size_t>(r);
      }
      if (r == 0) return IOError("read merge file: it ends before the part does");
      if (errno != EINTR) return ErrnoStatus("read merge file", errno);
    }
  }
  std::optional<int64_t> Length() const override { return length_; }
  Status Rewind() override {
    pos_ = 0;
    return Status::OK();
  }

 private:
  const int fd_;
  const int64_t offset_;
  const int64_t length_;
  int64_t pos_ = 0;
};

std::string Range(int64_t offset, int64_t length) {
  return fmt::format("bytes={}-{}", offset, offset + length - 1);
}

bool Whole(const ChunkId& chunk, const PartPiece& piece) {
  return piece.offset == 0 && piece.length == chunk.Size;
}

Status Changed(const ChunkId& chunk) {
  return Status(StatusCode::kIOError,
                fmt::format("object '{}' changed while it was merged: it no longer holds the {} "
                            "bytes listed",
                            chunk.ChunkName, chunk.Size));
}

// A piece of a chunk to be downloaded into the local file at `at`.
struct PieceDownload {
  const ChunkId* chunk;
  PartPiece piece;
  int64_t at;
};

// Downloads one piece into the file. The slot is held until the answer's
// headers are in; the body then streams into the file.
Status DownloadPiece(S3Client& client, const std::string& bucket, const PieceDownload& d,
                     MergeFile& file, std::counting_semaphore<>* slots) {
  const ChunkId& chunk = *d.chunk;
  const bool whole = Whole(chunk, d.piece);
  Slot slot(slots);
  VESK_ASSIGN_OR_RETURN(http::Response resp,
                        client.GetObject(bucket, chunk.ChunkName,
                                         whole ? "" : Range(d.piece.offset, d.piece.length)));
  slot.Release();
  // Where the body starts within the chunk: a service that ignores the
  // range sends the whole object (200), read only as far as the piece goes.
  int64_t pos = 0;
  const bool ranged = !whole && resp.status == 206;
  if (ranged) {
    const auto range = ParseContentRange(resp.headers.Get("Content-Range").value_or(""));
    if (!range || range->total != chunk.Size || range->first != d.piece.offset ||
        range->last != d.piece.offset + d.piece.length - 1) {
      return Changed(chunk);
    }
    pos = d.piece.offset;
  } else if (resp.body->Length().value_or(chunk.Size) != chunk.Size) {
    return Changed(chunk);
  }
  const int64_t end = d.piece.offset + d.piece.length;
  std::string buf(1 << 16, '\0');
  while (pos < end) {
    VESK_ASSIGN_OR_RETURN(size_t n, resp.body->Read(buf.data(), buf.size()));
    if (n == 0) break;
    // The part of this read that falls into the piece.
    const int64_t from = std::max(pos, d.piece.offset);
    const int64_t to = std::min(pos + static_cast<int64_t>(n), end);
    if (from < to) {
      VESK_RETURN_IF_ERROR(file.WriteAt(buf.data() + (from - pos), static_cast<size_t>(to - from),
                                        d.at + (from - d.piece.offset)));
    }
    pos += static_cast<int64_t>(n);
  }
  if (pos < end || ((whole || ranged) && pos != end)) return Changed(chunk);
  // A whole chunk is read to its end, so that one that grew is noticed.
  if (whole) {
    VESK_ASSIGN_OR_RETURN(size_t more, resp.body->Read(buf.data(), 1));
    if (more != 0) return Changed(chunk);
  }
  return Status::OK();
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view v) {
  constexpr std::string_view kUnit = "bytes ";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  const size_t dash = v.find('-');
  const size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto number = [](std::string_view s, int64_t* out) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           ParseDecimal(s, out) == DecimalError::kNone;
  };
  ContentRange r;
  if (!number(v.substr(0, dash), &r.first) ||
      !number(v.substr(dash + 1, slash - dash - 1), &r.last) ||
      !number(v.substr(slash + 1), &r.total) || r.first > r.last || r.last >= r.total) {
    return std::nullopt;
  }
  return r;
}

Result<std::string> MergeByParts(S3Client& client, const std::string& bucket,
                                 const std::vector<ChunkId>& group, const std::string& key,
                                 const PartMergeOptions& options) {
  std::vector<int64_t> sizes;
  sizes.reserve(group.size());
  for (const ChunkId& c : group) sizes.push_back(c.Size);
  const std::vector<PlannedPart> plan = PlanParts(sizes);

  if (plan.empty()) {
    StringReadStream nothing("");
    VESK_RETURN_IF_ERROR(client.PutObject(bucket, key, nothing, 0));
    return std::string();
  }
  if (options.single_request && plan.size() == 1 && !plan[0].upload) {
    const ChunkId& only = group[plan[0].pieces[0].chunk];
    Slot slot(options.slots);
    return client.CopyObject(bucket, key, bucket, only.ChunkName);
  }

  std::unique_ptr<MergeFile> file;
  std::vector<PieceDownload> downloads;
  for (const PlannedPart& p : plan) {
    if (!p.upload) continue;
    int64_t at = p.file_offset;
    for (const PartPiece& piece : p.pieces) {
      downloads.push_back({&group[piece.chunk], piece, at});
      at += piece.length;
    }
  }
  if (!downloads.empty()) {
    VESK_ASSIGN_OR_RETURN(file, MergeFile::Create());
    // Each piece goes to its own place in the file, whichever download
    // finishes first, so the downloads need no lock between them.
    VESK_RETURN_IF_ERROR(runInFlight(downloads.size(), options.downloads_in_flight, [&](size_t i) {
      return DownloadPiece(client, bucket, downloads[i], *file, options.slots);
    }));
  }

  if (options.single_request && plan.size() == 1) {
    FileRangeStream body(file->fd(), 0, plan[0].length);
    Slot slot(options.slots);
    VESK_RETURN_IF_ERROR(client.PutObject(bucket, key, body, plan[0].length));
    return std::string();
  }

  VESK_ASSIGN_OR_RETURN(std::string upload_id, client.CreateMultipartUpload(bucket, key));
  AbortUploadGuard abort(client, bucket, key, upload_id);
  std::vector<std::pair<int, std::string>> completed(plan.size());
  VESK_RETURN_IF_ERROR(runInFlight(plan.size(), options.parts_in_flight, [&](size_t i) -> Status {
    const PlannedPart& p = plan[i];
    const int number = static_cast<int>(i + 1);
    Result<std::string> etag = [&] {
      Slot slot(options.slots);
      if (p.upload) {
        FileRangeStream body(file->fd(), p.file_offset, p.length);
        return client.UploadPart(bucket, key, upload_id, number, body, p.length);
      }
      const PartPiece& piece = p.pieces[0];
      const ChunkId& src = group[piece.chunk];
      return client.UploadPartCopy(bucket, key, upload_id, number, bucket, src.ChunkName,
                                   Whole(src, piece) ? "" : Range(piece.offset, piece.length));
    }();
    if (!etag.ok()) return etag.status();
    completed[i] = {number, std::move(*etag)};  // its own slot: no lock
    return Status::OK();
  }));
  VESK_ASSIGN_OR_RETURN(std::string etag, abort.Complete(completed));
  if (etag.empty() && options.needs_etag) {
    Result<ObjectHead> head = client.HeadObject(bucket, key);
    if (!head.ok()) {
      return head.status().WithContext(fmt::format("entity tag of the compound object '{}'", key));
    }
    return std::move(head->etag);
  }
  return etag;
}

}  // namespace vesk::s3
