/*
 * Implements the storage interface on a MinIO server through the S3 client. The endpoint and keys
 * are read from the environment once, when the store is made, and are fixed from then on.
 * Operations check their names first, then pass the shared walk and removal helpers callbacks that
 * reach the client. How refused deletions and unreadable chunk names are treated comes from
 * Capabilities(), which the operations consult themselves.
 */
#include "vesk/backends/minio/minio_impl.h"

#include <fmt/format.h>

#include "vesk/chunk/keys.h"
#include "vesk/http/url.h"
#include "vesk/storage/names.h"
#include "vesk/storage/object_walk.h"

namespace vesk {

Result<s3::S3Config> MinioConfigFromEnv(const EnvLookup& env) {
  const std::string endpoint = EnvOr(env, "MINIO_ENDPOINT");
  if (!http::IsHostPort(endpoint)) {
    return InvalidArgument(fmt::format(
        "invalid MINIO_ENDPOINT '{}': expected host or host:port, without a scheme", endpoint));
  }
  const std::string secure = EnvOr(env, "MINIO_SECURE");
  auth::Credentials creds;
  creds.access_key_id = EnvOr(env, "MINIO_ACCESS_KEY");
  creds.secret_access_key = EnvOr(env, "MINIO_SECRET_KEY");
  // Only a key id without its secret is an error. With both unset the configuration is still made,
  // with empty credentials.
  if (!creds.access_key_id.empty() && creds.secret_access_key.empty()) {
    return InvalidArgument("MINIO_ACCESS_KEY is set but MINIO_SECRET_KEY is empty");
  }
  s3::S3Config c;
  c.region = "us-east-1";
  // The match is exact: "1" and "true" give https, while anything else, including "TRUE" and
  // "yes", gives http.
  c.scheme = (secure == "1" || secure == "true") ? "https" : "http";
  // Through the URL parser, so that a default port is left out of the Host
  // header as clients do.
  auto url = http::ParseUrl(c.scheme + "://" + endpoint);
  if (!url) return InvalidArgument(fmt::format("invalid MINIO_ENDPOINT '{}'", endpoint));
  c.host = url->host;
  // Puts the bucket into the path instead of the host name, so the endpoint needs no DNS name for
  // each bucket.
  c.path_style = true;
  // Captures a copy, since creds is gone when this function returns. Each call gives the same
  // keys; the environment is not read again.
  c.credentials = [creds]() -> Result<auth::Credentials> { return creds; };
  return c;
}

Result<std::unique_ptr<MinioImpl>> newMinioImpl(const EnvLookup& env, StoreOptions options) {
  VESK_ASSIGN_OR_RETURN(s3::S3Config config, MinioConfigFromEnv(env));
  // Replaces only the credentials. The environment has been checked by then, so a bad endpoint or
  // a key without its secret fails even when these are given.
  if (options.credentials) config.credentials = options.credentials;
  return std::make_unique<MinioImpl>(
      std::make_unique<s3::S3Client>(
          std::move(config), options.TransportFor(env, http::CaSettings::kAws), env,
          options.ClockOrDefault(), options.RetryOr(s3::DefaultS3RetryPolicy())),
      std::move(options.diagnostics), options.ListWindows(env));
}

// The project and the expiry are left unnamed because they are not used: the bucket gets no
// lifecycle rule here.
Status MinioImpl::CreateBucket(const std::string& bucketName, const std::string&, int64_t) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName));
  Status created = client_->CreateBucket(bucketName);
  if (created.ok()) return created;
  // Most often the bucket is there already; that is success. A bucket that
  // does not exist after a failed creation is the creation's failure.
  Status exists = client_->HeadBucket(bucketName);
  if (exists.ok()) return exists;
  // When the bucket is absent, the creation's error tells why, which the 404 would hide. If the
  // check fails in another way, it is unknown whether the bucket exists, and the check's own
  // failure is returned.
  if (exists.code() == StatusCode::kNotFound) return created;
  return exists;
}

Result<Names> MinioImpl::ListBuckets(const std::string& projectId) {
  // The client is given no prefix, so the whole bucket list is fetched and the project's buckets
  // are picked out afterwards.
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> names, client_->ListBuckets());
  return ProjectBuckets(std::move(names), projectId);
}

// Captures this, so the lister may be used only while the object lives.
ObjectLister MinioImpl::lister() {
  return [this](const std::string& bucket, const std::string& prefix, const ObjectVisitor& visit) {
    return client_->ListObjects(bucket, prefix, visit);
  };
}

Result<Names> MinioImpl::ListChunks(const Filter& f, int maxItems) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  WalkOptions opts;
  opts.bad_name = Capabilities().bad_chunk_name;
  opts.diagnostics = diagnostics_;
  opts.windows = list_windows_;
  ObjectNameLister names(lister());
  return WalkChunks(f, maxItems, names, opts);
}

Result<Names> MinioImpl::DeleteChunks(const Filter& f) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  // The policy passed here is kPrintAndFail, so keys the server refuses are reported to the
  // diagnostics and fail the call.
  return DeleteChunksWith(
      *this, f,
      [&](const std::vector<std::string>& keys) { return client_->DeleteKeys(f.BucketName, keys); },
      Capabilities().refused_keys, diagnostics_);
}

Result<Download> MinioImpl::DownloadChunk(const std::string& bucketName,
                                          const std::string& chunkName) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunkName));
  VESK_ASSIGN_OR_RETURN(http::Response resp, client_->GetObject(bucketName, chunkName));
  // The body is handed on unread, so later read errors reach whoever reads the Download.
  return DownloadOf(std::move(resp.body));
}

Result<Names> MinioImpl::ListObjects(const std::string& bucket, const std::string& prefix,
                                     int64_t from, int64_t to) {
  VESK_RETURN_IF_ERROR(CheckNames(bucket, prefix));
  return ListObjectsByMask(lister(), bucket, prefix, from, to);
}

Status MinioImpl::Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunks));
  // At most 1000 keys go into one call, the limit of an S3 multi-object delete; 2500 chunks take
  // three calls.
  return RmInGroups(chunks, 1000, [&](const std::vector<std::string>& keys) {
    return client_->DeleteKeys(bucketName, keys);
  });
}

Status MinioImpl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, folder));
  return RmrfByPrefix(*this, lister(), bucketName, folder);
}

StoreCapabilities MinioImpl::Capabilities() const {
  return StoreCapabilities::ObjectStore(kMergeGroup, RefusedKeys::kPrintAndFail,
                                        BadChunkName::kPrintAndFail);
}

}  // namespace vesk
