#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vesk/backends/s3/s3_client.h"
#include "vesk/base/log.h"

namespace vesk::s3 {

// Aborts a multipart upload when it goes out of scope unless it was
// completed through Complete, so that no way out of an upload
// leaves parts behind for the service to keep. The abort's own failure is
// ignored.
class AbortUploadGuard {
 public:
  AbortUploadGuard(S3Client& client, std::string bucket, std::string key, std::string upload_id)
      : client_(client),
        bucket_(std::move(bucket)),
        key_(std::move(key)),
        upload_id_(std::move(upload_id)) {}
  ~AbortUploadGuard() {
    if (!armed_) return;
    const Status aborted = client_.AbortMultipartUpload(bucket_, key_, upload_id_);
    if (!aborted.ok()) {
      VESK_LOG("multipart upload {} of '{}' not aborted: {}", upload_id_, key_, aborted.message());
    }
  }
  AbortUploadGuard(const AbortUploadGuard&) = delete;
  AbortUploadGuard& operator=(const AbortUploadGuard&) = delete;

  // CompleteMultipartUpload of the upload. Once the service has answered
  // the completion, or answered that it no longer knows the upload (a
  // retried completion whose first try went through), there is nothing left
  // to abort. Returns the object's ETag, empty when the answer has none.
  Result<std::string> Complete(const std::vector<std::pair<int, std::string>>& parts) {
    Result<std::string> etag = client_.CompleteMultipartUpload(bucket_, key_, upload_id_, parts);
    if (etag.ok() || etag.status().store_code() == "NoSuchUpload") armed_ = false;
    return etag;
  }

 private:
  S3Client& client_;
  const std::string bucket_;
  const std::string key_;
  const std::string upload_id_;
  bool armed_ = true;
};

}  // namespace vesk::s3
