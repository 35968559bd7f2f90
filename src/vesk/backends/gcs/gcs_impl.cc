/*
 * Implements the storage interface on Cloud Storage by joining the client with the shared walk,
 * merge and removal helpers. Most operations check their names first, so that a bad name fails
 * before a request is made, and then hand the helper a callback that reaches the client: lister()
 * for listings, DeleteKeys for removals, Compose for merges. The factory picks the endpoint and
 * the source of tokens. The callbacks hold references to this object or to the arguments of the
 * running call.
 */
#include "vesk/backends/gcs/gcs_impl.h"

#include <algorithm>

#include "vesk/auth/google_credentials.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/merge_passes.h"
#include "vesk/storage/names.h"
#include "vesk/storage/object_walk.h"

namespace vesk {
namespace {

// Cloud Storage composes at most 32 sources into one object.
constexpr int kComposeSources = 32;

}  // namespace

// Given credentials win even when an emulator is configured, and their key id is then sent to it.
// With an emulator and no such credentials, token stays an empty function, which makes the client
// leave out the Authorization header.
Result<std::unique_ptr<GCSImpl>> newGCSImpl(const EnvLookup& env, StoreOptions options) {
  VESK_ASSIGN_OR_RETURN(gcs::GcsConfig config, gcs::GcsConfigFromEnv(env));
  std::shared_ptr<http::Transport> transport = options.TransportFor(env, http::CaSettings::kCommon);
  std::function<Result<std::string>()> token;
  if (options.credentials) {
    // A test's fixed credentials: the key id serves as the token.
    token = [f = options.credentials]() -> Result<std::string> {
      VESK_ASSIGN_OR_RETURN(auth::Credentials c, f());
      return c.access_key_id;
    };
  } else if (!config.emulator) {
    // The token source owns the credentials and their cached token.
    auto creds =
        std::make_shared<auth::GoogleCredentials>(env, transport, options.ClockOrDefault());
    token = [creds] { return creds->Token(); };
  }
  // This moves config away, so its emulator flag has to be read before. The transport is copied,
  // since the credentials above may share it.
  auto client = std::make_unique<gcs::GcsClient>(std::move(config), std::move(token), transport,
                                                 options.RetryOr(gcs::DefaultGcsRetryPolicy()));
  // std::move here is only a cast; the diagnostics are moved when the constructor runs, so
  // ListWindows still sees complete options whatever the order of evaluation.
  return std::make_unique<GCSImpl>(std::move(client), env, std::move(options.diagnostics),
                                   options.ListWindows(env));
}

Status GCSImpl::CreateBucket(const std::string& bucketName, const std::string& projectId,
                             int64_t expireDays) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName));
  const std::optional<std::string> region = env_("K8S_REGION");
  // Only an unset variable is refused; an empty one is passed on as the location "".
  if (!region) return InvalidArgument("Environment variable 'K8S_REGION' did not set");
  VESK_ASSIGN_OR_RETURN(auto page, svc_->ListBucketsPage(projectId, "", ""));
  // A bucket found here keeps its location and lifecycle, so expireDays has no effect on it. One
  // that is listed on a later page is not seen, and the insert's answer then decides the result.
  if (std::find(page.first.begin(), page.first.end(), bucketName) != page.first.end()) {
    return Status::OK();
  }
  return svc_->InsertBucket(projectId, bucketName, *region, expireDays);
}

Result<Names> GCSImpl::ListBuckets(const std::string& projectId) {
  // The service narrows the listing by prefix, for example "p1-oska-" for project "p1", so other
  // buckets are not transferred.
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> names,
                        svc_->ListBuckets(projectId, projectId + "-oska-"));
  return ProjectBuckets(std::move(names), projectId);
}

// The lister captures this and must not outlive the object. Pages are fetched one at a time by the
// client, as the visitor asks for more.
ObjectLister GCSImpl::lister() {
  return [this](const std::string& bucket, const std::string& prefix, const ObjectVisitor& visit) {
    return svc_->ListObjects(bucket, prefix, visit);
  };
}

Result<Names> GCSImpl::ListChunks(const Filter& f, int maxItems) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  WalkOptions opts;
  // Taken from Capabilities() so that the listing treats a bad name just as the store announces
  // it.
  opts.bad_name = Capabilities().bad_chunk_name;
  opts.diagnostics = diagnostics_;
  opts.windows = list_windows_;
  ObjectNameLister names(lister());
  return WalkChunks(f, maxItems, names, opts);
}

Result<Names> GCSImpl::DeleteChunks(const Filter& f) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  return DeleteChunksWith(*this, f, [&](const std::vector<std::string>& keys) {
    return svc_->DeleteKeys(f.BucketName, keys);
  });
}

Result<Download> GCSImpl::DownloadChunk(const std::string& bucketName,
                                        const std::string& chunkName) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunkName));
  VESK_ASSIGN_OR_RETURN(http::Response resp, svc_->GetMedia(bucketName, chunkName));
  // Returns with the content unread; a connection that breaks later shows up while the Download is
  // read, not here.
  return DownloadOf(std::move(resp.body));
}

Result<Names> GCSImpl::ListObjects(const std::string& bucket, const std::string& prefix,
                                   int64_t from, int64_t to) {
  VESK_RETURN_IF_ERROR(CheckNames(bucket, prefix));
  return ListObjectsByMask(lister(), bucket, prefix, from, to);
}

Result<Names> GCSImpl::MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                                   const std::string& dstName, const std::string& suffix) {
  MergePassOptions passes;
  passes.portion = kComposeSources;
  // Compose reports only success or failure, so the size of the result is summed from the parts: 5
  // and 7 bytes give 12. Only the name and size are filled in, and the value is returned only
  // after the service has accepted the compose.
  passes.merge_part = [&](const std::vector<ChunkId>& parts,
                          const std::string& key) -> Result<ChunkId> {
    std::vector<std::string> sources;
    sources.reserve(parts.size());
    ChunkId merged;
    merged.ChunkName = key;
    for (const ChunkId& p : parts) {
      sources.push_back(p.ChunkName);
      merged.Size += p.Size;
    }
    VESK_RETURN_IF_ERROR(svc_->Compose(bucketName, key, sources));
    return merged;
  };
  // Goes through Rmrf, so the folder's name is checked here as well before anything is removed.
  passes.remove_folder = [&](const std::string& folder) { return Rmrf(bucketName, folder); };
  return MergeMatchingObjects(lister(), bucketName, srcFolder, dstName, suffix, passes);
}

Status GCSImpl::Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunks));
  // Groups of 1000 keys are split again by the client into batch requests: 2500 chunks make three
  // groups, and a full group takes ten requests of 100.
  return RmInGroups(chunks, 1000, [&](const std::vector<std::string>& keys) {
    return svc_->DeleteKeys(bucketName, keys);
  });
}

Status GCSImpl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, folder));
  return RmrfByPrefix(*this, lister(), bucketName, folder);
}

Status GCSImpl::UploadChunk(ChunkId& chunkId, ReadStream& r) {
  VESK_RETURN_IF_ERROR(CheckNames(chunkId));
  const std::string key = CreateChunkPath(chunkId);
  // A stream that does not know its length gives -1, which makes the client send it in chunks.
  return svc_->InsertObject(chunkId.BucketName, key, r, r.Length().value_or(-1));
}

StoreCapabilities GCSImpl::Capabilities() const {
  // Uses the same constant as MergeChunks, so the announced limit and the one applied cannot drift
  // apart.
  return StoreCapabilities::ObjectStore(kComposeSources, RefusedKeys::kLeaveOut,
                                        BadChunkName::kPrintAndFail);
}

}  // namespace vesk
