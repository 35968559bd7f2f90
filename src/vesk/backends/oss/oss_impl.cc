#include "vesk/backends/oss/oss_impl.h"

#include <cstdlib>

#include <fmt/format.h>

#include "vesk/backends/s3/object_walk.h"
#include "vesk/chunk/grouping.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/folder_mask.h"

namespace vesk {

Result<std::unique_ptr<OSSImpl>> newOSSImpl(const EnvLookup& env, OssOptions options) {
  VESK_ASSIGN_OR_RETURN(oss::OssConfig config, oss::ParseOssEndpoint(EnvOr(env, "OSS_ENDPOINT")));
  auth::Credentials creds;
  creds.access_key_id = EnvOr(env, "OSS_ACCESS_KEY");
  creds.secret_access_key = EnvOr(env, "OSS_SECRET_KEY");
  if (!creds.access_key_id.empty() && creds.secret_access_key.empty()) {
    return InvalidArgument("OSS_ACCESS_KEY is set but OSS_SECRET_KEY is empty");
  }
  auto transport = options.transport ? options.transport : http::DefaultTransport();
  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  auto retry = options.retry ? *options.retry : oss::DefaultOssRetryPolicy();
  return std::make_unique<OSSImpl>(std::make_unique<oss::OssClient>(
      std::move(config), std::move(creds), std::move(transport), clock, std::move(retry)));
}

Status OSSImpl::CreateBucket(const std::string& bucketName, const std::string&, int64_t) {
  return client_->PutBucket(bucketName);
}

Result<Names> OSSImpl::ListBuckets(const std::string& projectId) {
  return client_->ListBuckets(projectId + "-oska-");
}

Status OSSImpl::ListNames(const std::string& bucket, const std::string& prefix,
                          const std::function<Visit(const std::string&)>& visit) {
  return client_->ListObjects(bucket, prefix,
                              [&](const s3::ObjectInfo& o) { return visit(o.key); });
}

Result<Names> OSSImpl::ListChunks(const Filter& f, int maxItems) {
  WalkOptions opts;
  opts.bad_name = BadChunkName::kPrintAndFail;
  return WalkChunks(f, maxItems, *this, opts);
}

Result<Names> OSSImpl::DeleteChunks(const Filter& f) {
  VESK_ASSIGN_OR_RETURN(Names listed, ListChunks(f, 1000));
  if (listed.empty()) return Names{};
  VESK_ASSIGN_OR_RETURN(Names kept, ChunksUpTo(listed, f.TimeTo));
  if (kept.empty()) return Names{};
  VESK_ASSIGN_OR_RETURN(s3::DeleteResult r, client_->DeleteMultipleObjects(f.BucketName, kept));
  return std::move(r.deleted);
}

Result<Download> OSSImpl::DownloadChunk(const std::string& bucketName,
                                        const std::string& chunkName) {
  VESK_ASSIGN_OR_RETURN(http::Response resp, client_->GetObject(bucketName, chunkName));
  Download d;
  const std::string length = resp.headers.Get("Content-Length").value_or("");
  char* end = nullptr;
  const long long n = std::strtoll(length.c_str(), &end, 10);
  d.size = (!length.empty() && *end == '\0' && n >= 0) ? n : 0;
  d.stream = std::move(resp.body);
  return d;
}

Status OSSImpl::walkObjects(const std::string& bucket, const std::string& mask, int64_t from,
                            int64_t to, const std::function<void(const s3::ObjectInfo&)>& visitor) {
  return s3::WalkObjectsByMask(
      [&](const std::string& prefix, const std::function<Visit(const s3::ObjectInfo&)>& visit) {
        return client_->ListObjects(bucket, prefix, visit);
      },
      mask, from, to, visitor);
}

Result<Names> OSSImpl::ListObjects(const std::string& bucket, const std::string& prefix,
                                   int64_t from, int64_t to) {
  Names out;
  VESK_RETURN_IF_ERROR(walkObjects(bucket, prefix, from, to,
                                   [&](const s3::ObjectInfo& o) { out.push_back(o.key); }));
  return out;
}

Result<Names> OSSImpl::MergeChunks(const std::string&, const std::string&, const std::string&,
                                   const std::string&) {
  return ErrNotImplemented();
}

Status OSSImpl::MoveObject(const std::string&, const std::string&, const std::string&) {
  return ErrNotImplemented();
}

Status OSSImpl::Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) {
  VESK_RETURN_IF_ERROR(oss::CheckBucketName(bucketName));
  // Each group stands on its own: a failure elsewhere does not hold back a
  // group already started.
  return ChunkArraySlice(chunks, 1000, "", "",
                         [&](const CompoundChunkId& group, SharedError&) -> Status {
                           std::vector<std::string> keys;
                           keys.reserve(group.Parts.size());
                           for (const ChunkId& c : group.Parts) keys.push_back(c.ChunkName);
                           return client_->DeleteMultipleObjects(bucketName, keys).status();
                         });
}

Status OSSImpl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_ASSIGN_OR_RETURN(std::string mask, FolderMask(bucketName, folder));
  VESK_ASSIGN_OR_RETURN(Names keys, ListObjects(bucketName, mask, 0, 0));
  std::vector<ChunkId> chunks(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) chunks[i].ChunkName = std::move(keys[i]);
  return Rm(bucketName, chunks);
}

Status OSSImpl::UploadChunk(ChunkId& chunkId, ReadStream& r) {
  const std::string key = CreateChunkPath(chunkId);
  if (chunkId.Size <= 0) chunkId.Size = -1;
  return client_->PutObject(chunkId.BucketName, key, r, r.Length().value_or(-1),
                            "application/octet-stream");
}

}  // namespace vesk
