#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vesk/base/status.h"
#include "vesk/chunk/chunk.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/object.h"

namespace vesk {

// What a store's server-side merge plugs into the passes.
struct MergePassOptions {
  // Most chunks per group.
  int portion = 1000;
  // Writes the compound object `key` from the group's parts (in name
  // order); returns its record (ChunkName = key, Size = the parts' sum).
  std::function<Result<ChunkId>(const std::vector<ChunkId>& parts, const std::string& key)>
      merge_part;
  // Removes a pass's temporary folder. Its failure does not fail the merge
  // (the compound objects are written) but is logged with the folder, so
  // that an operator can remove what is left.
  std::function<Status(const std::string& tmp_folder)> remove_folder;
  // Intermediate objects are named so that their names sort as their
  // groups do ("<tmp>/<position of the group's first part>-<digest>"), so
  // that the next pass joins them in the order of the chunks. The grouping
  // alone names them by digest, and a pass that sorts digests joins the
  // groups in an arbitrary order: every merge of more than one pass needs
  // it.
  bool ordered_intermediates = true;
};

// mergeChunksPaths of the merging stores: one pass over files, grouped by
// ChunkArraySlice into final objects under dstName and intermediate ones
// under a fresh CreateTmpFolder, each named by its group and suffix; then
// a pass over the intermediate objects, and so on until none is left.
// Returns the final keys, those of the first pass in the order in which
// their groups finished, then those of the later passes. The temporary
// folder of each pass is removed when the pass ends, on failure too, after
// the passes that follow it. An empty files list sends nothing.
Result<Names> MergeInPasses(std::vector<ChunkId> files, const std::string& dstName,
                            const std::string& suffix, const MergePassOptions& options);

// MergeChunks of the stores that merge inside the service: the objects of
// bucket that match the mask srcFolder (ChunkName = key, Size = size) go
// through MergeInPasses. A failed listing fails before anything is written.
Result<Names> MergeMatchingObjects(const ObjectLister& list, const std::string& bucket,
                                   const std::string& srcFolder, const std::string& dstName,
                                   const std::string& suffix, const MergePassOptions& options);

}  // namespace vesk
