#include "vesk/backends/minio/minio_impl.h"

#include <cstdio>

#include <fmt/format.h>

#include "vesk/backends/s3/object_walk.h"
#include "vesk/chunk/grouping.h"
#include "vesk/chunk/keys.h"
#include "vesk/http/url.h"
#include "vesk/storage/folder_mask.h"

namespace vesk {
namespace {

// The refusal of one key in a multi-object delete.
std::string KeyFailure(const s3::DeleteError& e) {
  return e.message.empty() ? e.code : e.code + ": " + e.message;
}

std::string KeyFailureLine(const s3::DeleteError& e) {
  return fmt::format("error deleting object {}: {}", e.key, KeyFailure(e));
}

// Several failures as one, in the form operators of MinIO-based tools know:
// "2 errors occurred:\n\t* first\n\t* second\n\n".
Status JoinFailures(const std::vector<std::string>& texts) {
  std::string text;
  if (texts.size() == 1) {
    text = fmt::format("1 error occurred:\n\t* {}\n\n", texts[0]);
  } else {
    std::string items;
    for (size_t i = 0; i < texts.size(); ++i) items += (i == 0 ? "* " : "\n\t* ") + texts[i];
    text = fmt::format("{} errors occurred:\n\t{}\n\n", texts.size(), items);
  }
  return Status(StatusCode::kRemote, std::move(text));
}

}  // namespace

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
  if (!creds.access_key_id.empty() && creds.secret_access_key.empty()) {
    return InvalidArgument("MINIO_ACCESS_KEY is set but MINIO_SECRET_KEY is empty");
  }
  s3::S3Config c;
  c.region = "us-east-1";
  c.scheme = (secure == "1" || secure == "true") ? "https" : "http";
  // Through the URL parser, so that a default port is left out of the Host
  // header as clients do.
  auto url = http::ParseUrl(c.scheme + "://" + endpoint);
  if (!url) return InvalidArgument(fmt::format("invalid MINIO_ENDPOINT '{}'", endpoint));
  c.host = url->host;
  c.path_style = true;
  c.credentials = [creds]() -> Result<auth::Credentials> { return creds; };
  return c;
}

Result<std::unique_ptr<MinioImpl>> newMinioImpl(const EnvLookup& env, MinioOptions options) {
  VESK_ASSIGN_OR_RETURN(s3::S3Config config, MinioConfigFromEnv(env));
  auto transport = options.transport ? options.transport : http::DefaultTransport();
  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  auto retry = options.retry ? *options.retry : s3::DefaultS3RetryPolicy();
  return std::make_unique<MinioImpl>(std::make_unique<s3::S3Client>(
      std::move(config), std::move(transport), env, clock, std::move(retry)));
}

Status MinioImpl::CreateBucket(const std::string& bucketName, const std::string&, int64_t) {
  Status created = client_->CreateBucket(bucketName);
  if (created.ok()) return created;
  // Most often the bucket is there already; that is success. A bucket that
  // does not exist after a failed creation is the creation's failure.
  Status exists = client_->HeadBucket(bucketName);
  if (exists.ok()) return exists;
  if (exists.http_status() == 404) return created;
  return exists;
}

Result<Names> MinioImpl::ListBuckets(const std::string& projectId) {
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> names, client_->ListBuckets());
  const std::string prefix = projectId + "-oska-";
  Names out;
  for (auto& n : names) {
    if (n.rfind(prefix, 0) == 0) out.push_back(std::move(n));
  }
  return out;
}

Status MinioImpl::ListNames(const std::string& bucket, const std::string& prefix,
                            const std::function<Visit(const std::string&)>& visit) {
  return client_->ListObjects(bucket, prefix,
                              [&](const s3::ObjectInfo& o) { return visit(o.key); });
}

Result<Names> MinioImpl::ListChunks(const Filter& f, int maxItems) {
  WalkOptions opts;
  opts.bad_name = BadChunkName::kPrintAndFail;
  return WalkChunks(f, maxItems, *this, opts);
}

Result<Names> MinioImpl::DeleteChunks(const Filter& f) {
  VESK_ASSIGN_OR_RETURN(Names listed, ListChunks(f, 1000));
  if (listed.empty()) return Names{};
  VESK_ASSIGN_OR_RETURN(Names kept, ChunksUpTo(listed, f.TimeTo));
  if (kept.empty()) return Names{};
  VESK_ASSIGN_OR_RETURN(s3::DeleteResult r, client_->DeleteObjects(f.BucketName, kept));
  if (r.errors.empty()) return kept;
  std::vector<std::string> failures;
  for (const s3::DeleteError& e : r.errors) {
    const std::string line = KeyFailureLine(e);
    std::fputs((line + "\n").c_str(), stdout);
    failures.push_back(line);
  }
  std::fflush(stdout);
  return JoinFailures(failures);
}

Result<Download> MinioImpl::DownloadChunk(const std::string& bucketName,
                                          const std::string& chunkName) {
  VESK_ASSIGN_OR_RETURN(http::Response resp, client_->GetObject(bucketName, chunkName));
  Download d;
  d.size = resp.body->Length().value_or(-1);
  d.stream = std::move(resp.body);
  return d;
}

Status MinioImpl::walkObjects(const std::string& bucket, const std::string& mask, int64_t from,
                              int64_t to,
                              const std::function<void(const s3::ObjectInfo&)>& visitor) {
  return s3::WalkObjectsByMask(
      [&](const std::string& prefix, const std::function<Visit(const s3::ObjectInfo&)>& visit) {
        return client_->ListObjects(bucket, prefix, visit);
      },
      mask, from, to, visitor);
}

Result<Names> MinioImpl::ListObjects(const std::string& bucket, const std::string& prefix,
                                     int64_t from, int64_t to) {
  Names out;
  VESK_RETURN_IF_ERROR(walkObjects(bucket, prefix, from, to,
                                   [&](const s3::ObjectInfo& o) { out.push_back(o.key); }));
  return out;
}

Status MinioImpl::MoveObject(const std::string&, const std::string&, const std::string&) {
  return ErrNotImplemented();
}

Status MinioImpl::Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) {
  return ChunkArraySlice(
      chunks, 1000, "", "", [&](const CompoundChunkId& group, SharedError&) -> Status {
        std::vector<std::string> keys;
        keys.reserve(group.Parts.size());
        for (const ChunkId& c : group.Parts) keys.push_back(c.ChunkName);
        VESK_ASSIGN_OR_RETURN(s3::DeleteResult r, client_->DeleteObjects(bucketName, keys));
        if (r.errors.empty()) return Status::OK();
        return Status::Remote(0, r.errors[0].code, KeyFailureLine(r.errors[0]));
      });
}

Status MinioImpl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_ASSIGN_OR_RETURN(std::string mask, FolderMask(bucketName, folder));
  VESK_ASSIGN_OR_RETURN(Names keys, ListObjects(bucketName, mask, 0, 0));
  std::vector<ChunkId> chunks(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) chunks[i].ChunkName = std::move(keys[i]);
  return Rm(bucketName, chunks);
}

}  // namespace vesk
