#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/status.h"
#include "vesk/chunk/chunk.h"
#include "vesk/storage/capabilities.h"
#include "vesk/storage/deletion.h"
#include "vesk/storage/diagnostics.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/object.h"

namespace vesk {

// walkObjects of the stores that list by key prefix: lists bucket under
// GetPrefixFromMask(mask) and hands visitor every object whose key matches
// the mask and whose last modification lies strictly between from and to
// (Unix seconds, 0: open side). A mask that does not compile fails the walk
// before the listing's first object is used.
Status WalkObjectsByMask(const ObjectLister& list, const std::string& bucket,
                         const std::string& mask, int64_t from, int64_t to,
                         const std::function<void(const ObjectInfo&)>& visitor);

// ListObjects of those stores: the keys WalkObjectsByMask visits, in order.
Result<Names> ListObjectsByMask(const ObjectLister& list, const std::string& bucket,
                                const std::string& mask, int64_t from, int64_t to);

// The literal key prefix of everything below a folder: the folder with
// every leading and trailing "/" removed, then "/". A folder that is empty
// after the trimming is refused: it names no folder, and the prefix would
// take in the whole bucket.
Result<std::string> FolderPrefix(std::string_view bucket, std::string_view folder);

// Rmrf of the object stores: lists bucket under FolderPrefix(folder) and
// removes exactly those keys through store.Rm. Keys that merely contain the
// folder's name elsewhere ("a/x/a/b/5" for folder "a/b") are not touched.
Status RmrfByPrefix(Iface& store, const ObjectLister& list, const std::string& bucket,
                    const std::string& folder);

// A store's batch deletion: deletes keys of one bucket in one request (or
// as the store does it) and returns the keys it refused. An absent key is
// no refusal. A failure of the request itself is the Status.
using BatchRemover =
    std::function<Result<std::vector<KeyRefusal>>(const std::vector<std::string>& keys)>;

// Rm of every store: groups of at most `portion` chunks in name order (sorts
// chunks), up to ten groups at a time; a group whose keys were refused fails
// with an error that names them (RefusedDeletions), and no further batch of
// groups starts after a failure.
Status RmInGroups(std::vector<ChunkId>& chunks, int portion, const BatchRemover& remove);

// DeleteChunks of every store: ListChunks(f, 1000) of `store`, the names up
// to f.TimeTo, deleted by one call of remove; returns the deleted names in
// listing order. Nothing listed or kept: no deletion, an empty list.
// `diagnostics` receives the refusal lines that `refused` asks for.
Result<Names> DeleteChunksWith(Iface& store, const Filter& f, const BatchRemover& remove,
                               RefusedKeys refused = RefusedKeys::kLeaveOut,
                               const Diagnostics& diagnostics = {});

}  // namespace vesk
