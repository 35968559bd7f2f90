/*
 * Serves the storage interface from Alibaba Cloud OSS by pairing a signing client with walk and
 * deletion helpers that know nothing of OSS. Calls that take a bucket, folder or chunk check those
 * names before a request goes out. Listings and folder removal reach the client through one lister
 * callback, while deletions hand the helpers a callback that returns the refused keys. No object
 * state changes after construction, so every answer comes from the service.
 */
#include "vesk/backends/oss/oss_impl.h"

#include <fmt/format.h>

#include "vesk/chunk/keys.h"
#include "vesk/storage/names.h"
#include "vesk/storage/object_walk.h"

namespace vesk {

Result<std::unique_ptr<OSSImpl>> newOSSImpl(const EnvLookup& env, StoreOptions options) {
  VESK_ASSIGN_OR_RETURN(oss::OssConfig config, oss::ParseOssEndpoint(EnvOr(env, "OSS_ENDPOINT")));
  auth::Credentials creds;
  creds.access_key_id = EnvOr(env, "OSS_ACCESS_KEY");
  creds.secret_access_key = EnvOr(env, "OSS_SECRET_KEY");
  // Both values empty is accepted: the client then sends unsigned requests, which suit public
  // buckets.
  if (!creds.access_key_id.empty() && creds.secret_access_key.empty()) {
    return InvalidArgument("OSS_ACCESS_KEY is set but OSS_SECRET_KEY is empty");
  }
  // Replaces the environment's pair as a whole, but only after the check above, so a key id
  // without its secret fails even when this callback is set.
  if (options.credentials) {
    VESK_ASSIGN_OR_RETURN(creds, options.credentials());
  }
  return std::make_unique<OSSImpl>(
      std::make_unique<oss::OssClient>(
          std::move(config), std::move(creds), options.TransportFor(env, http::CaSettings::kAws),
          options.ClockOrDefault(), options.RetryOr(oss::DefaultOssRetryPolicy())),
      std::move(options.diagnostics), options.ListWindows(env));
}

Status OSSImpl::CreateBucket(const std::string& bucketName, const std::string&, int64_t) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName));
  return client_->PutBucket(bucketName);
}

Result<Names> OSSImpl::ListBuckets(const std::string& projectId) {
  // For project "acme" the prefix is "acme-oska-", so "acme-oska-1" is listed and "acme2-oska-1"
  // is not.
  return client_->ListBuckets(projectId + "-oska-");
}

ObjectLister OSSImpl::lister() {
  // Captures this, so the lister must not outlive the object; the uses here last for one call.
  return [this](const std::string& bucket, const std::string& prefix, const ObjectVisitor& visit) {
    return client_->ListObjects(bucket, prefix, visit);
  };
}

Result<Names> OSSImpl::ListChunks(const Filter& f, int maxItems) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  WalkOptions opts;
  // Read from Capabilities so that the listing acts as the store declares.
  opts.bad_name = Capabilities().bad_chunk_name;
  opts.diagnostics = diagnostics_;
  opts.windows = list_windows_;
  ObjectNameLister names(lister());
  return WalkChunks(f, maxItems, names, opts);
}

Result<Names> OSSImpl::DeleteChunks(const Filter& f) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  return DeleteChunksWith(*this, f, [&](const std::vector<std::string>& keys) {
    return client_->DeleteKeys(f.BucketName, keys);
  });
}

Result<Download> OSSImpl::DownloadChunk(const std::string& bucketName,
                                        const std::string& chunkName) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunkName));
  VESK_ASSIGN_OR_RETURN(http::Response resp, client_->GetObject(bucketName, chunkName));
  // The body is still unread here; the move hands the open stream to the Download.
  return DownloadOf(std::move(resp.body));
}

Result<Names> OSSImpl::ListObjects(const std::string& bucket, const std::string& prefix,
                                   int64_t from, int64_t to) {
  VESK_RETURN_IF_ERROR(CheckNames(bucket, prefix));
  return ListObjectsByMask(lister(), bucket, prefix, from, to);
}

Result<Names> OSSImpl::MergeChunks(const std::string&, const std::string&, const std::string&,
                                   const std::string&) {
  return ErrNotImplemented();
}

Status OSSImpl::Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunks));
  // The client repeats this check on every request; here a bad bucket name fails before any group
  // is handled.
  VESK_RETURN_IF_ERROR(oss::CheckBucketName(bucketName));
  // 1000 is the most keys DeleteKeys takes in one call.
  return RmInGroups(chunks, 1000, [&](const std::vector<std::string>& keys) {
    return client_->DeleteKeys(bucketName, keys);
  });
}

Status OSSImpl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, folder));
  return RmrfByPrefix(*this, lister(), bucketName, folder);
}

Status OSSImpl::UploadChunk(ChunkId& chunkId, ReadStream& r) {
  VESK_RETURN_IF_ERROR(CheckNames(chunkId));
  const std::string key = CreateChunkPath(chunkId);
  if (chunkId.Size <= 0) chunkId.Size = -1;
  // The length sent is the stream's own, not Size: with Size 0 and a 42-byte stream, chunkId.Size
  // ends as -1 while 42 is sent. A stream that cannot tell its length goes up chunked.
  return client_->PutObject(chunkId.BucketName, key, r, r.Length().value_or(-1),
                            "application/octet-stream");
}

StoreCapabilities OSSImpl::Capabilities() const {
  return StoreCapabilities::ObjectStore(0, RefusedKeys::kLeaveOut, BadChunkName::kPrintAndFail);
}

}  // namespace vesk
