/*
 * Maps the chunk store's operations onto container and object requests of one Swift client.
 * Operations that take bucket, chunk or folder names check them before a request goes out.
 * Walking, filtering and grouping are left to shared storage helpers, which call back into this
 * store through lister() or a bulk delete callback. CreateBucket writes the life span header that
 * getLifeCycle later reads for uploads, so a container lacking it can be listed and read but not
 * uploaded to.
 */
#include "vesk/backends/swift/swift_impl.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "vesk/base/decimal.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/names.h"
#include "vesk/storage/object_walk.h"

namespace vesk {
namespace {

// The life span of every container this process has used, as read the
// first time: shared by every SWIFTImpl of the process.
std::mutex containerLifeCycleMutex;
// Callers must hold containerLifeCycleMutex while they use the returned reference. The map is
// never freed, so it stays valid even while static objects are destroyed at exit.
std::map<std::string, int64_t>& containerLifeCycle() {
  static auto* m = new std::map<std::string, int64_t>();
  return *m;
}

constexpr int kBucketPage = 100;
constexpr int kDeleteGroup = 1000;

}  // namespace

Result<std::unique_ptr<SWIFTImpl>> newSWIFTImpl(const EnvLookup& env, StoreOptions options) {
  VESK_ASSIGN_OR_RETURN(swift::SwiftConfig config, swift::SwiftConfigFromEnv(env));
  http::RetryPolicy policy;
  // The setting counts repeats while the policy counts sends: 2 retries make 3 attempts. It is
  // read here, before config is moved into the client.
  policy.max_attempts = config.retries + 1;
  auto transport = std::make_shared<swift::QueryAddRoundTripper>(
      options.TransportFor(env, http::CaSettings::kCommon));
  return std::make_unique<SWIFTImpl>(
      std::make_unique<swift::SwiftClient>(std::move(config), std::move(transport),
                                           options.RetryOr(policy)),
      options.ListWindows(env));
}

// The project id is ignored, so bucketName must already start with "<projectId>-oska-" for
// ListBuckets to find it.
Status SWIFTImpl::CreateBucket(const std::string& bucketName, const std::string&,
                               int64_t expireDays) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName));
  http::Headers h;
  // Days become seconds: 30 days are stored as 2592000, and 0 as "0", which uploads read as no
  // expiry.
  h.Add("X-Container-Meta-Lifecycle", std::to_string(expireDays * 86400));
  return svc->PutContainer(bucketName, h);
}

Result<int64_t> SWIFTImpl::getLifeCycle(const std::string& bucket) {
  // Held across the HEAD too, so concurrent first uploads to a container send one request; lookups
  // of other containers wait meanwhile.
  std::lock_guard<std::mutex> lock(containerLifeCycleMutex);
  auto& cache = containerLifeCycle();
  if (auto it = cache.find(bucket); it != cache.end()) return it->second;
  VESK_ASSIGN_OR_RETURN(http::Headers h, svc->HeadContainer(bucket));
  auto value = h.Get("X-Container-Meta-Lifecycle");
  if (!value) {
    return Status(
        StatusCode::kInvalidArgument,
        fmt::format("There is no 'X-Container-Meta-Lifecycle' header for bucket {}", bucket));
  }
  int64_t seconds = 0;
  if (ParseDecimal(*value, &seconds) != DecimalError::kNone) {
    return Status(StatusCode::kInvalidArgument,
                  fmt::format("bucket {}: X-Container-Meta-Lifecycle '{}' is no whole number of "
                              "seconds",
                              bucket, *value));
  }
  // Reached only with a readable value, so a failed lookup is not remembered and the next call
  // asks Swift again.
  cache[bucket] = seconds;
  return seconds;
}

http::Headers SWIFTImpl::expiryHeaders(int64_t lifeSpan) const {
  http::Headers h;
  // Swift refuses X-Delete-After 0; a life span of 0 keeps the objects.
  if (lifeSpan > 0) h.Add("X-Delete-After", std::to_string(lifeSpan));
  return h;
}

Result<Names> SWIFTImpl::ListBuckets(const std::string& projectId) {
  const std::string prefix = projectId + "-oska-";
  Names names;
  std::string marker;
  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::vector<std::string> page,
                          svc->ListContainersPage(prefix, marker, kBucketPage));
    for (auto& n : page) {
      if (n.starts_with(prefix)) names.push_back(n);
    }
    // A short page is the last: 250 containers arrive as 100, 100 and 50, while exactly 200 need a
    // third, empty page. Past this line the page is not empty, which page.back() relies on.
    if (static_cast<int>(page.size()) < kBucketPage) return names;
    // Names must ascend from page to page; without this check a repeated page would loop forever.
    if (page.back() <= marker) {
      return Status(StatusCode::kRemote,
                    fmt::format("container listing does not move past '{}'", marker));
    }
    marker = page.back();
  }
}

ObjectLister SWIFTImpl::lister() {
  // The callback captures this, so it must not outlive the store.
  return [this](const std::string& bucket, const std::string& prefix, const ObjectVisitor& visit) {
    return svc->ListObjects(bucket, prefix, visit, 1000);
  };
}

Result<Names> SWIFTImpl::ListChunks(const Filter& f, int maxItems) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  WalkOptions opts;
  // Taken from Capabilities() so that the listing behaves as the store declares.
  opts.bad_name = Capabilities().bad_chunk_name;
  opts.windows = list_windows_;
  ObjectNameLister names(lister());
  return WalkChunks(f, maxItems, names, opts);
}

Result<Names> SWIFTImpl::DeleteChunks(const Filter& f) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  return DeleteChunksWith(*this, f, [&](const std::vector<std::string>& keys) {
    return svc->BulkDelete(f.BucketName, keys);
  });
}

Result<Download> SWIFTImpl::DownloadChunk(const std::string& bucketName,
                                          const std::string& chunkName) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunkName));
  return svc->GetObject(bucketName, chunkName);
}

Result<Names> SWIFTImpl::ListObjects(const std::string& bucket, const std::string& prefix,
                                     int64_t from, int64_t to) {
  VESK_RETURN_IF_ERROR(CheckNames(bucket, prefix));
  return ListObjectsByMask(lister(), bucket, prefix, from, to);
}

Status SWIFTImpl::Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunks));
  // The group size must stay within the 10,000 names BulkDelete accepts.
  return RmInGroups(chunks, kDeleteGroup, [&](const std::vector<std::string>& keys) {
    return svc->BulkDelete(bucketName, keys);
  });
}

Status SWIFTImpl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, folder));
  return RmrfByPrefix(*this, lister(), bucketName, folder);
}

Status SWIFTImpl::UploadChunk(ChunkId& chunkId, ReadStream& r) {
  VESK_RETURN_IF_ERROR(CheckNames(chunkId));
  // Looked up before r is touched, so a failure here leaves the stream unread.
  VESK_ASSIGN_OR_RETURN(int64_t lifeSpan, getLifeCycle(chunkId.BucketName));
  const std::string name = CreateChunkPath(chunkId);
  // A stream of unknown length passes -1 and is sent chunked.
  return svc->PutObject(chunkId.BucketName, name, r, r.Length().value_or(-1),
                        expiryHeaders(lifeSpan));
}

StoreCapabilities SWIFTImpl::Capabilities() const {
  return StoreCapabilities::ObjectStore(kMergeGroup, RefusedKeys::kLeaveOut, BadChunkName::kFail);
}

}  // namespace vesk
