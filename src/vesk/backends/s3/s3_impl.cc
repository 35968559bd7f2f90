#include "vesk/backends/s3/s3_impl.h"

#include <algorithm>

#include <fmt/format.h>

#include "vesk/chunk/keys.h"
#include "vesk/storage/names.h"
#include "vesk/storage/object_walk.h"

namespace vesk {
namespace {

// A time as Go's default format prints it, which the trace line of the S3
// listing has always used: "2024-01-15 10:30:00 +0000 UTC", with
// ".5"-style fractions only when there is one.
std::string TraceTime(Time t) {
  const CivilTime c = ToCivil(t.Unix());
  std::string frac;
  if (t.nsec != 0) {
    // Padded to nine digits before trimming, so the leading zeros survive: 50000000 ns gives
    // ".050000000" and then ".05". The trimming stops in time because a non-zero value has a
    // non-zero digit.
    frac = fmt::format(".{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, frac);
}

std::string TraceLine(Time cursor, timeGran g, const std::string& prefix) {
  return fmt::format("{}   {} :  {}", TraceTime(cursor), static_cast<int64_t>(g), prefix);
}

// A body S3 can send and, on a retry, send again from its start.
struct ReadSeeker {
  // Points to the caller's stream or to owned. Moving the struct keeps it valid, as the stream
  // held by owned stays where it is on the heap.
  ReadStream* stream = nullptr;
  int64_t length = 0;
  std::unique_ptr<ReadStream> owned;
};

// r itself when it can rewind and knows its length (a file: sent without a
// copy); otherwise its bytes, read whole into memory.
Result<ReadSeeker> getReadSeeker(ReadStream& r) {
  ReadSeeker out;
  // Rewind is really carried out, not just asked about: a stream that was partly read is sent from
  // its start.
  if (r.Length().has_value() && r.Rewind().ok()) {
    out.stream = &r;
    out.length = *r.Length();
    return out;
  }
  VESK_ASSIGN_OR_RETURN(std::string data, ReadAll(r));
  // The size has to be taken before data is moved into the stream.
  out.length = static_cast<int64_t>(data.size());
  out.owned = std::make_unique<StringReadStream>(std::move(data));
  out.stream = out.owned.get();
  return out;
}

}  // namespace

Result<std::unique_ptr<S3Impl>> newS3Impl(const EnvLookup& env, StoreOptions options) {
  s3::S3Config config = s3::S3ConfigFromEnv(env);
  if (options.credentials) config.credentials = options.credentials;
  return std::make_unique<S3Impl>(
      std::make_unique<s3::S3Client>(
          std::move(config), options.TransportFor(env, http::CaSettings::kAws), env,
          options.ClockOrDefault(), options.RetryOr(s3::DefaultS3RetryPolicy())),
      std::move(options.diagnostics), options.ListWindows(env));
}

Status S3Impl::CreateBucket(const std::string& bucketName, const std::string&, int64_t expireDays) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName));
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> names, svc_->ListBuckets());
  if (std::find(names.begin(), names.end(), bucketName) != names.end()) return Status::OK();
  VESK_RETURN_IF_ERROR(svc_->CreateBucket(bucketName));
  // S3 takes only a positive number of days in an expiration rule (AWS and
  // the RADOS Gateway answer InvalidArgument to 0): a life span of no days
  // means a bucket whose objects are kept, so it gets no rule.
  if (expireDays <= 0) return Status::OK();
  return svc_->PutBucketLifecycle(bucketName, bucketName, expireDays);
}

Result<Names> S3Impl::ListBuckets(const std::string& projectId) {
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> names, svc_->ListBuckets());
  return ProjectBuckets(std::move(names), projectId);
}

ObjectLister S3Impl::lister() {
  // The returned function keeps a pointer to this object and must not outlive it.
  return [this](const std::string& bucket, const std::string& prefix, const ObjectVisitor& visit) {
    return svc_->ListObjects(bucket, prefix, visit);
  };
}

Result<Names> S3Impl::ListChunks(const Filter& f, int maxItems) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  WalkOptions opts;
  opts.bad_name = Capabilities().bad_chunk_name;
  opts.diagnostics = diagnostics_;
  opts.windows = list_windows_;
  if (diagnostics_) {
    opts.before_window = [this](Time cursor, timeGran g, const std::string& prefix) {
      diagnostics_(TraceLine(cursor, g, prefix));
    };
  }
  ObjectNameLister names(lister());
  return WalkChunks(f, maxItems, names, opts);
}

Result<Names> S3Impl::DeleteChunks(const Filter& f) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  return DeleteChunksWith(*this, f, [&](const std::vector<std::string>& keys) {
    return svc_->DeleteKeys(f.BucketName, keys);
  });
}

Result<Download> S3Impl::DownloadChunk(const std::string& bucketName,
                                       const std::string& chunkName) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunkName));
  VESK_ASSIGN_OR_RETURN(http::Response resp, svc_->GetObject(bucketName, chunkName));
  return DownloadOf(std::move(resp.body));
}

Status S3Impl::walkObjects(const std::string& bucket, const std::string& mask, int64_t from,
                           int64_t to, const std::function<void(const ObjectInfo&)>& visitor) {
  VESK_RETURN_IF_ERROR(CheckNames(bucket, mask));
  return WalkObjectsByMask(lister(), bucket, mask, from, to, visitor);
}

Result<Names> S3Impl::ListObjects(const std::string& bucket, const std::string& prefix,
                                  int64_t from, int64_t to) {
  VESK_RETURN_IF_ERROR(CheckNames(bucket, prefix));
  return ListObjectsByMask(lister(), bucket, prefix, from, to);
}

Status S3Impl::Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunks));
  return RmInGroups(chunks, 1000, [&](const std::vector<std::string>& keys) {
    return svc_->DeleteKeys(bucketName, keys);
  });
}

Status S3Impl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, folder));
  return RmrfByPrefix(*this, lister(), bucketName, folder);
}

Status S3Impl::UploadChunk(ChunkId& chunkId, ReadStream& r) {
  VESK_RETURN_IF_ERROR(CheckNames(chunkId));
  const std::string key = CreateChunkPath(chunkId);
  VESK_ASSIGN_OR_RETURN(ReadSeeker body, getReadSeeker(r));
  return svc_->PutObject(chunkId.BucketName, key, *body.stream, body.length);
}

StoreCapabilities S3Impl::Capabilities() const {
  return StoreCapabilities::ObjectStore(kMergeGroup, RefusedKeys::kLeaveOut,
                                        BadChunkName::kPrintAndSkipWindow);
}

}  // namespace vesk
