#include "vesk/storage/merge_passes.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "vesk/base/log.h"
#include "vesk/chunk/grouping.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/names.h"
#include "vesk/storage/object_walk.h"

namespace vesk {
namespace {

// One pass and the passes after it; `taken` holds the compound names the
// run has given out, so that no two groups of it write one object.
Result<Names> MergePass(std::vector<ChunkId> files, const std::string& dstName,
                        const std::string& suffix, const MergePassOptions& options,
                        TakenNames& taken) {
  if (files.empty()) return Names{};
  const std::string tmpFolder = CreateTmpFolder();
  // Last thing on every way out, after the passes that follow this one:
  // the intermediate objects of this pass go (each may hold up to 5 GiB,
  // and nothing else would ever remove them).
  struct RemoveTmpFolder {
    const MergePassOptions& options;
    const std::string& folder;
    ~RemoveTmpFolder() {
      if (!options.remove_folder) return;
      const Status removed = options.remove_folder(folder);
      if (!removed.ok()) {
        VESK_LOG("merge: temporary folder '{}' not removed: {}", folder, removed.message());
      }
    }
  } cleanup{options, tmpFolder};

  std::mutex filesMtx;
  std::vector<ChunkId> tmpFiles;
  Names res;
  const std::string tmpPrefix = tmpFolder + "/";
  VESK_RETURN_IF_ERROR(ChunkArraySlice(
      files, options.portion, dstName, tmpFolder,
      [&](const CompoundChunkId& group, SharedError& shared) -> Status {
        if (shared.IsSet()) return shared.Get();
        std::string key = group.Id.ChunkName + suffix;
        if (options.ordered_intermediates && key.starts_with(tmpPrefix) && !group.Parts.empty()) {
          // ChunkArraySlice has sorted files by name: the position of the
          // group's first part orders the groups.
          const auto first = std::lower_bound(
              files.begin(), files.end(), group.Parts.front().ChunkName,
              [](const ChunkId& c, const std::string& name) { return c.ChunkName < name; });
          key = fmt::format("{}{:09}-{}", tmpPrefix, first - files.begin(),
                            key.substr(tmpPrefix.size()));
        }
        Result<ChunkId> merged = options.merge_part(group.Parts, key);
        if (!merged.ok()) return merged.status();
        if (shared.IsSet()) return shared.Get();
        std::lock_guard<std::mutex> lock(filesMtx);
        if (key.rfind(tmpPrefix, 0) == 0) {
          tmpFiles.push_back(std::move(*merged));
        } else {
          res.push_back(key);
        }
        return Status::OK();
      },
      &taken));
  if (!tmpFiles.empty()) {
    VESK_ASSIGN_OR_RETURN(Names more,
                          MergePass(std::move(tmpFiles), dstName, suffix, options, taken));
    res.insert(res.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return res;
}

}  // namespace

Result<Names> MergeInPasses(std::vector<ChunkId> files, const std::string& dstName,
                            const std::string& suffix, const MergePassOptions& options) {
  VESK_RETURN_IF_ERROR(CheckName("folder", dstName));
  VESK_RETURN_IF_ERROR(CheckName("suffix", suffix));
  TakenNames taken;
  return MergePass(std::move(files), dstName, suffix, options, taken);
}

Result<Names> MergeMatchingObjects(const ObjectLister& list, const std::string& bucket,
                                   const std::string& srcFolder, const std::string& dstName,
                                   const std::string& suffix, const MergePassOptions& options) {
  VESK_RETURN_IF_ERROR(CheckNames(bucket, srcFolder));
  std::vector<ChunkId> files;
  VESK_RETURN_IF_ERROR(WalkObjectsByMask(list, bucket, srcFolder, 0, 0, [&](const ObjectInfo& o) {
    ChunkId c;
    c.ChunkName = o.key;
    c.Size = o.size;
    files.push_back(std::move(c));
  }));
  return MergeInPasses(std::move(files), dstName, suffix, options);
}

}  // namespace vesk
