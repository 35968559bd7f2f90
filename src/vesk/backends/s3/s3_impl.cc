#include "vesk/backends/s3/s3_impl.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "vesk/backends/s3/object_walk.h"
#include "vesk/chunk/grouping.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/folder_mask.h"

namespace vesk {
namespace {

// A time as Go's default format prints it, which the trace line of the S3
// listing has always used: "2024-01-15 10:30:00 +0000 UTC", with
// ".5"-style fractions only when there is one.
std::string TraceTime(Time t) {
  const CivilTime c = ToCivil(t.Unix());
  std::string frac;
  if (t.nsec != 0) {
    frac = fmt::format(".{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, frac);
}

void PrintTraceLine(Time cursor, timeGran g, const std::string& prefix) {
  const std::string line =
      fmt::format("{}   {} :  {}\n", TraceTime(cursor), static_cast<int64_t>(g), prefix);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// A body S3 can send and, on a retry, send again from its start.
struct ReadSeeker {
  ReadStream* stream = nullptr;
  int64_t length = 0;
  std::unique_ptr<ReadStream> owned;
};

// r itself when it can rewind and knows its length (a file: sent without a
// copy); otherwise its bytes, read whole into memory.
Result<ReadSeeker> getReadSeeker(ReadStream& r) {
  ReadSeeker out;
  if (r.Length().has_value() && r.Rewind().ok()) {
    out.stream = &r;
    out.length = *r.Length();
    return out;
  }
  VESK_ASSIGN_OR_RETURN(std::string data, ReadAll(r));
  out.length = static_cast<int64_t>(data.size());
  out.owned = std::make_unique<StringReadStream>(std::move(data));
  out.stream = out.owned.get();
  return out;
}

}  // namespace

std::unique_ptr<S3Impl> newS3Impl(const EnvLookup& env, S3Options options) {
  auto transport = options.transport ? options.transport : http::DefaultTransport();
  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  auto retry = options.retry ? *options.retry : s3::DefaultS3RetryPolicy();
  return std::make_unique<S3Impl>(std::make_unique<s3::S3Client>(
      s3::S3ConfigFromEnv(env), std::move(transport), env, clock, std::move(retry)));
}

Status S3Impl::CreateBucket(const std::string& bucketName, const std::string&, int64_t expireDays) {
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> names, svc_->ListBuckets());
  if (std::find(names.begin(), names.end(), bucketName) != names.end()) return Status::OK();
  VESK_RETURN_IF_ERROR(svc_->CreateBucket(bucketName));
  return svc_->PutBucketLifecycle(bucketName, bucketName, expireDays);
}

Result<Names> S3Impl::ListBuckets(const std::string& projectId) {
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> names, svc_->ListBuckets());
  const std::string prefix = projectId + "-oska-";
  Names out;
  for (auto& n : names) {
    if (n.rfind(prefix, 0) == 0) out.push_back(std::move(n));
  }
  return out;
}

Status S3Impl::ListNames(const std::string& bucket, const std::string& prefix,
                         const std::function<Visit(const std::string&)>& visit) {
  return svc_->ListObjects(bucket, prefix, [&](const s3::ObjectInfo& o) { return visit(o.key); });
}

Result<Names> S3Impl::ListChunks(const Filter& f, int maxItems) {
  WalkOptions opts;
  opts.bad_name = BadChunkName::kPrintAndSkipWindow;
  opts.before_window = PrintTraceLine;
  return WalkChunks(f, maxItems, *this, opts);
}

Result<Names> S3Impl::DeleteChunks(const Filter& f) {
  VESK_ASSIGN_OR_RETURN(Names listed, ListChunks(f, 1000));
  if (listed.empty()) return Names{};
  VESK_ASSIGN_OR_RETURN(Names kept, ChunksUpTo(listed, f.TimeTo));
  if (kept.empty()) return Names{};
  VESK_ASSIGN_OR_RETURN(s3::DeleteResult r, svc_->DeleteObjects(f.BucketName, kept));
  // Keys the answer reports as errors stay where they are and are not
  // reported deleted.
  return std::move(r.deleted);
}

Result<Download> S3Impl::DownloadChunk(const std::string& bucketName,
                                       const std::string& chunkName) {
  VESK_ASSIGN_OR_RETURN(http::Response resp, svc_->GetObject(bucketName, chunkName));
  Download d;
  d.size = resp.body->Length().value_or(-1);
  d.stream = std::move(resp.body);
  return d;
}

Status S3Impl::walkObjects(const std::string& bucket, const std::string& mask, int64_t from,
                           int64_t to, const std::function<void(const s3::ObjectInfo&)>& visitor) {
  return s3::WalkObjectsByMask(
      [&](const std::string& prefix, const std::function<Visit(const s3::ObjectInfo&)>& visit) {
        return svc_->ListObjects(bucket, prefix, visit);
      },
      mask, from, to, visitor);
}

Result<Names> S3Impl::ListObjects(const std::string& bucket, const std::string& prefix,
                                  int64_t from, int64_t to) {
  Names out;
  VESK_RETURN_IF_ERROR(walkObjects(bucket, prefix, from, to,
                                   [&](const s3::ObjectInfo& o) { out.push_back(o.key); }));
  return out;
}

Status S3Impl::MoveObject(const std::string&, const std::string&, const std::string&) {
  return ErrNotImplemented();
}

Status S3Impl::Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) {
  return ChunkArraySlice(chunks, 1000, "", "",
                         [&](const CompoundChunkId& group, SharedError& shared) -> Status {
                           if (shared.IsSet()) return shared.Get();
                           std::vector<std::string> keys;
                           keys.reserve(group.Parts.size());
                           for (const ChunkId& c : group.Parts) keys.push_back(c.ChunkName);
                           return svc_->DeleteObjects(bucketName, keys).status();
                         });
}

Status S3Impl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_ASSIGN_OR_RETURN(std::string mask, FolderMask(bucketName, folder));
  VESK_ASSIGN_OR_RETURN(Names keys, ListObjects(bucketName, mask, 0, 0));
  std::vector<ChunkId> chunks(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) chunks[i].ChunkName = std::move(keys[i]);
  return Rm(bucketName, chunks);
}

Status S3Impl::UploadChunk(ChunkId& chunkId, ReadStream& r) {
  const std::string key = CreateChunkPath(chunkId);
  VESK_ASSIGN_OR_RETURN(ReadSeeker body, getReadSeeker(r));
  return svc_->PutObject(chunkId.BucketName, key, *body.stream, body.length);
}

}  // namespace vesk
