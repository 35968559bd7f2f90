// MergeChunks of AzblobImpl: each compound blob is assembled inside the
// service, one block per source copied with Put Block From URL and read by
// the service under a short-lived, read-only account SAS, then committed
// with one Put Block List. No chunk data passes through the program.

#include "vesk/auth/crypto.h"
#include "vesk/backends/azblob/azblob_impl.h"
#include "vesk/chunk/grouping.h"
#include "vesk/storage/merge_passes.h"

namespace vesk {
namespace {

// Sources staged at once within one compound (up to ten compounds run at
// once), each taking the next source as soon as its copy is done: a copy
// costs a round trip and the service's own read of the source, so a
// compound of 1000 sources with few in flight is bound by their latency.
// The order of the blocks is the block list's, not the staging's.
constexpr int kStagingInFlight = 16;

}  // namespace

namespace azblob {

std::string MergeBlockId(size_t position) {
  std::string raw(2, '\0');
  raw[0] = static_cast<char>((position >> 8) & 0xff);
  raw[1] = static_cast<char>(position & 0xff);
  return auth::Base64(raw);
}

}  // namespace azblob

Result<Names> AzblobImpl::MergeChunks(const std::string& bucketName, const std::string& srcFolder,
                                      const std::string& dstName, const std::string& suffix) {
  MergePassOptions passes;
  passes.portion = kMergeGroup;
  passes.merge_part = [&](const std::vector<ChunkId>& parts, const std::string& key) {
    return mergePart(bucketName, parts, key);
  };
  passes.remove_folder = [&](const std::string& folder) { return Rmrf(bucketName, folder); };
  return MergeMatchingObjects(lister(), bucketName, srcFolder, dstName, suffix, passes);
}

Result<ChunkId> AzblobImpl::mergePart(const std::string& bucketName,
                                      const std::vector<ChunkId>& src, const std::string& dstName) {
  // One signature serves every source of the compound.
  const std::string sas = auth::EncodeQuery(auth::AccountSasQuery(
      client_->config().key, auth::ReadBlobsSas(azblob::kApiVersion, client_->clock().Now())));
  // The service refuses empty blocks, and an empty source adds nothing:
  // empty sources are left out (the others keep the ids of their
  // positions), and a compound of only empty sources is an empty blob.
  std::vector<size_t> staged;
  std::vector<std::string> ids;
  ChunkId result;
  result.ChunkName = dstName;
  for (size_t i = 0; i < src.size(); ++i) {
    result.Size += src[i].Size;
    if (src[i].Size == 0) continue;
    staged.push_back(i);
    ids.push_back(azblob::MergeBlockId(i));
  }
  if (staged.empty()) {
    StringReadStream nothing("");
    VESK_RETURN_IF_ERROR(client_->PutBlob(bucketName, dstName, nothing, 0));
    return result;
  }
  VESK_RETURN_IF_ERROR(runInFlight(staged.size(), kStagingInFlight, [&](size_t k) {
    const ChunkId& source = src[staged[k]];
    return client_->PutBlockFromUrl(bucketName, dstName, ids[k],
                                    client_->BlobUrl(bucketName, source.ChunkName) + "?" + sas);
  }));
  VESK_RETURN_IF_ERROR(client_->PutBlockList(bucketName, dstName, ids));
  return result;
}

}  // namespace vesk
