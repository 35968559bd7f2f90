#pragma once

#include <string>

#include "vesk/backends/s3/s3_client.h"
#include "vesk/base/log.h"

namespace vesk::s3 {

// Aborts a multipart upload when it goes out of scope unless Disarm was
// called (after CompleteMultipartUpload), so that no way out of an upload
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

  void Disarm() { armed_ = false; }

 private:
  S3Client& client_;
  const std::string bucket_;
  const std::string key_;
  const std::string upload_id_;
  bool armed_ = true;
};

}  // namespace vesk::s3
