// MergeChunks of MinioImpl: each group's compound object is its chunks back
// to back in name order, composed inside the service by a multipart upload
// whose parts copy the large chunks and upload the small ones from a local
// temporary file (MergeByParts, as for S3).

#include "vesk/backends/minio/minio_impl.h"
#include "vesk/backends/s3/part_merge.h"
#include "vesk/storage/merge_passes.h"

namespace vesk {

Result<Names> MinioImpl::MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                                     const std::string& dstName, const std::string& suffix) {
  MergePassOptions passes;
  passes.portion = kMergeGroup;
  passes.merge_part = [&](const std::vector<ChunkId>& parts, const std::string& key) {
    return mergePart(bucketName, parts, key);
  };
  passes.remove_folder = [&](const std::string& folder) { return Rmrf(bucketName, folder); };
  return MergeMatchingObjects(lister(), bucketName, srcFolder, dstName, suffix, passes);
}

Result<ChunkId> MinioImpl::mergePart(const std::string& bucketName,
                                     const std::vector<ChunkId>& files,
                                     const std::string& dstName) {
  // One request after another within a group: only the groups run side by
  // side.
  s3::PartMergeOptions options;
  options.single_request = true;
  VESK_RETURN_IF_ERROR(s3::MergeByParts(*client_, bucketName, files, dstName, options).status());
  ChunkId result;
  result.ChunkName = dstName;
  for (const ChunkId& c : files) result.Size += c.Size;
  return result;
}

}  // namespace vesk
