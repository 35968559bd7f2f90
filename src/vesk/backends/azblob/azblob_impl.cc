#include "vesk/backends/azblob/azblob_impl.h"

#include <fmt/format.h>

#include "vesk/chunk/grouping.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/names.h"
#include "vesk/storage/object_walk.h"
#include "vesk/storage/walk.h"

namespace vesk {
namespace {

// Single-blob deletions in flight at once, each worker taking the next name
// as soon as its own is done: one round trip each, so a thousand of them
// one after another would take a thousand round trips.
constexpr int kDeletesInFlight = 16;

}  // namespace

Result<std::unique_ptr<AzblobImpl>> newAzblobImpl(const EnvLookup& env, StoreOptions options) {
  VESK_ASSIGN_OR_RETURN(azblob::AzblobConfig config, azblob::AzblobConfigFromEnv(env));
  return std::make_unique<AzblobImpl>(
      std::make_unique<azblob::AzblobClient>(
          std::move(config), options.TransportFor(env, http::CaSettings::kCommon),
          options.ClockOrDefault(), options.RetryOr(azblob::DefaultAzblobRetryPolicy())),
      std::move(options.diagnostics), options.ListWindows(env));
}

Status AzblobImpl::CreateBucket(const std::string& bucketName, const std::string&, int64_t) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName));
  Status st = client_->CreateContainer(bucketName);
  if (st.ok() || st.code() == StatusCode::kAlreadyExists) return Status::OK();
  return st.WithContext("unable to create container");
}

Result<Names> AzblobImpl::ListBuckets(const std::string&) {
  Result<std::vector<std::string>> names = client_->ListContainers();
  if (!names.ok()) return names.status().WithContext("list containers");
  return std::move(*names);
}

ObjectLister AzblobImpl::lister() {
  // The callback holds a bare `this`, so it must not be used after this object is destroyed.
  return [this](const std::string& bucket, const std::string& prefix, const ObjectVisitor& visit) {
    return client_->ListBlobs(bucket, prefix, visit);
  };
}

Result<Names> AzblobImpl::ListChunks(const Filter& f, int maxItems) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  WalkOptions opts;
  opts.bad_name = Capabilities().bad_chunk_name;
  opts.diagnostics = diagnostics_;
  opts.windows = list_windows_;
  ObjectNameLister names(lister());
  return WalkChunks(f, maxItems, names, opts);
}

Result<Names> AzblobImpl::ListObjects(const std::string& bucket, const std::string& prefix,
                                      int64_t from, int64_t to) {
  VESK_RETURN_IF_ERROR(CheckNames(bucket, prefix));
  return ListObjectsByMask(lister(), bucket, prefix, from, to);
}

Result<Download> AzblobImpl::DownloadChunk(const std::string& bucketName,
                                           const std::string& chunkName) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunkName));
  VESK_ASSIGN_OR_RETURN(http::Response resp, client_->GetBlob(bucketName, chunkName));
  return DownloadOf(std::move(resp.body));
}

Result<std::vector<KeyRefusal>> AzblobImpl::deleteBlobs(const std::string& bucket,
                                                        const std::vector<std::string>& names) {
  VESK_RETURN_IF_ERROR(azblob::CheckContainerName(bucket));
  // Each task writes its own slot: no lock.
  std::vector<Status> outcomes(names.size());
  VESK_RETURN_IF_ERROR(runInFlight(names.size(), kDeletesInFlight, [&](size_t i) {
    outcomes[i] = client_->DeleteBlob(bucket, names[i]);
    return Status::OK();
  }));
  std::vector<KeyRefusal> refused;
  for (size_t i = 0; i < names.size(); ++i) {
    const Status& st = outcomes[i];
    // An absent blob counts as deleted; a missing container (also
    // kNotFound) does not, so the service's own code decides.
    if (st.ok() || st.store_code() == "BlobNotFound") continue;
    refused.push_back(
        {names[i], st.store_code(), st.message(),
         st.code() == StatusCode::kUnavailable ? StatusCode::kUnavailable : StatusCode::kRemote});
  }
  return refused;
}

Result<Names> AzblobImpl::DeleteChunks(const Filter& f) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  return DeleteChunksWith(
      *this, f,
      [&](const std::vector<std::string>& names) { return deleteBlobs(f.BucketName, names); },
      Capabilities().refused_keys, diagnostics_);
}

Status AzblobImpl::Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunks));
  VESK_RETURN_IF_ERROR(azblob::CheckContainerName(bucketName));
  return RmInGroups(chunks, 1000, [&](const std::vector<std::string>& names) {
    return deleteBlobs(bucketName, names);
  });
}

Status AzblobImpl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, folder));
  return RmrfByPrefix(*this, lister(), bucketName, folder);
}

StoreCapabilities AzblobImpl::Capabilities() const {
  return StoreCapabilities::ObjectStore(kMergeGroup, RefusedKeys::kPrintAndLeaveOut,
                                        BadChunkName::kPrintAndFail);
}

}  // namespace vesk
