#include "vesk/new.h"

#include "vesk/backends/azblob/azblob_impl.h"
#include "vesk/backends/fs/fs_impl.h"
#include "vesk/backends/gcs/gcs_impl.h"
#include "vesk/backends/minio/minio_impl.h"
#include "vesk/backends/oss/oss_impl.h"
#include "vesk/backends/s3/s3_impl.h"
#include "vesk/backends/swift/swift_impl.h"

namespace vesk {

Result<std::unique_ptr<Iface>> New(const EnvLookup& env, const StoreOptions& options) {
  const std::string type = EnvOr(env, "STORAGE_MEDIA_TYPE");
  if (type.empty()) {
    return InvalidArgument("Environment variable 'STORAGE_MEDIA_TYPE' not set");
  }
  if (type == "aws.s3") return std::unique_ptr<Iface>(newS3Impl(env, options));
  if (type == "gce.gcs") {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<GCSImpl> gcs, newGCSImpl(env, options));
    return std::unique_ptr<Iface>(std::move(gcs));
  }
  if (type == "openstack.swift") {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<SWIFTImpl> swift, newSWIFTImpl(env, options));
    return std::unique_ptr<Iface>(std::move(swift));
  }
  if (type == "minio") {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<MinioImpl> minio, newMinioImpl(env, options));
    return std::unique_ptr<Iface>(std::move(minio));
  }
  if (type == "azure.blob") {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<AzblobImpl> azblob, newAzblobImpl(env, options));
    return std::unique_ptr<Iface>(std::move(azblob));
  }
  // The local store has no diagnostics and no transport.
  if (type == "fs") return newFSImpl(env);
  if (type == "alibaba.oss") {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<OSSImpl> oss, newOSSImpl(env, options));
    return std::unique_ptr<Iface>(std::move(oss));
  }
  return InvalidArgument("Environment variable 'STORAGE_MEDIA_TYPE' has incorect value: " + type);
}

}  // namespace vesk
