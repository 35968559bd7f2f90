// MergeChunks of S3Impl: compound objects made by multipart uploads whose
// parts are the group's chunks back to back in name order, large chunks
// copied inside the service and the small ones uploaded from a local
// temporary file (MergeByParts).

#include "vesk/backends/s3/part_merge.h"
#include "vesk/backends/s3/s3_impl.h"
#include "vesk/storage/merge_passes.h"

namespace vesk {

Result<Names> S3Impl::MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                                  const std::string& dstName, const std::string& suffix) {
  std::vector<ChunkId> files;
  VESK_RETURN_IF_ERROR(walkObjects(bucketName, srcFolder, 0, 0, [&](const ObjectInfo& o) {
    ChunkId c;
    c.ChunkName = o.key;
    c.Size = o.size;
    c.Objid = o.etag;
    files.push_back(std::move(c));
  }));
  return mergeChunksPaths(bucketName, std::move(files), dstName, suffix);
}

Result<Names> S3Impl::mergeChunksPaths(const std::string& bucketName, std::vector<ChunkId> files,
                                       const std::string& dstName, const std::string& suffix) {
  MergePassOptions passes;
  passes.portion = kMergeGroup;
  passes.merge_part = [&](const std::vector<ChunkId>& parts, const std::string& key) {
    return mergePart(bucketName, parts, key);
  };
  passes.remove_folder = [&](const std::string& folder) { return Rmrf(bucketName, folder); };
  return MergeInPasses(std::move(files), dstName, suffix, passes);
}

Result<ChunkId> S3Impl::mergePart(const std::string& bucketName,
                                  const std::vector<ChunkId>& srcNames,
                                  const std::string& dstName) {
  s3::PartMergeOptions options;
  options.slots = &smp_;
  options.downloads_in_flight = 40;
  options.parts_in_flight = 20;
  options.needs_etag = true;
  ChunkId result;
  VESK_ASSIGN_OR_RETURN(result.Objid,
                        s3::MergeByParts(*svc_, bucketName, srcNames, dstName, options));
  for (const ChunkId& c : srcNames) result.Size += c.Size;
  result.ChunkName = dstName;
  return result;
}

}  // namespace vesk
