/*
 * Turns a configured type string into one concrete store and hands it back behind the common
 * interface. New reads the type and compares it with fixed names, exactly and with regard to case;
 * the first match passes its constructor to Make, and constructors of other stores never run. An
 * empty type and an unknown one give different errors, and no store is built for either.
 */
#include "vesk/new.h"

#include "vesk/backends/azblob/azblob_impl.h"
#include "vesk/backends/fs/fs_impl.h"
#include "vesk/backends/gcs/gcs_impl.h"
#include "vesk/backends/minio/minio_impl.h"
#include "vesk/backends/oss/oss_impl.h"
#include "vesk/backends/s3/s3_impl.h"
#include "vesk/backends/swift/swift_impl.h"

namespace vesk {
namespace {

// Every store's constructor has one shape: newXImpl(env, options).
template <typename Impl>
using Constructor = Result<std::unique_ptr<Impl>> (*)(const EnvLookup&, StoreOptions);

template <typename Impl>
Result<std::unique_ptr<Iface>> Make(Constructor<Impl> make, const EnvLookup& env,
                                    const StoreOptions& options) {
  // Result<std::unique_ptr<S3Impl>> and Result<std::unique_ptr<Iface>> are separate types, so the
  // pointer is unwrapped here and wrapped again below. A constructor's error leaves Make at this
  // line.
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Impl> store, make(env, options));
  return std::unique_ptr<Iface>(std::move(store));
}

}  // namespace

Result<std::unique_ptr<Iface>> New(const EnvLookup& env, const StoreOptions& options) {
  const std::string type = EnvOr(env, "STORAGE_MEDIA_TYPE");
  if (type.empty()) {
    return InvalidArgument("Environment variable 'STORAGE_MEDIA_TYPE' not set");
  }
  if (type == "aws.s3") return Make<S3Impl>(newS3Impl, env, options);
  if (type == "gce.gcs") return Make<GCSImpl>(newGCSImpl, env, options);
  if (type == "openstack.swift") return Make<SWIFTImpl>(newSWIFTImpl, env, options);
  if (type == "minio") return Make<MinioImpl>(newMinioImpl, env, options);
  if (type == "azure.blob") return Make<AzblobImpl>(newAzblobImpl, env, options);
  if (type == "fs") return Make<FSImpl>(newFSImpl, env, options);
  if (type == "alibaba.oss") return Make<OSSImpl>(newOSSImpl, env, options);
  return InvalidArgument("Environment variable 'STORAGE_MEDIA_TYPE' has incorect value: " + type);
}

}  // namespace vesk
