#include "vesk/storage/object_walk.h"

#include <unordered_set>

#include <fmt/format.h>

#include "vesk/chunk/grouping.h"
#include "vesk/chunk/keys.h"
#include "vesk/chunk/mask.h"

namespace vesk {
namespace {

// prefix without a UTF-8 sequence cut short at its end. GetPrefixFromMask
// cuts by bytes, so a mask such as "été/*" gives a prefix ending inside a
// letter; stores read names as UTF-8, and one given such a prefix lists
// nothing (or refuses the request), where the shorter prefix still narrows
// the listing to a set that holds every match.
std::string WholeLetters(std::string prefix) {
  size_t lead = prefix.size();
  // Back over at most three continuation bytes to the sequence's first.
  while (lead > 0 && prefix.size() - lead < 4 &&
         (static_cast<unsigned char>(prefix[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return prefix;
  const auto first = static_cast<unsigned char>(prefix[lead - 1]);
  if (first < 0xC0 || first >= 0xF8) return prefix;  // no sequence begins here
  const size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
  if (prefix.size() - (lead - 1) < want) prefix.resize(lead - 1);
  return prefix;
}

}  // namespace

Status WalkObjectsByMask(const ObjectLister& list, const std::string& bucket,
                         const std::string& mask, int64_t from, int64_t to,
                         const std::function<void(const ObjectInfo&)>& visitor) {
  Result<MaskMatcher> matcher = MaskMatcher::Compile(mask);
  Status failure;
  VESK_RETURN_IF_ERROR(
      list(bucket, WholeLetters(GetPrefixFromMask(mask)), [&](const ObjectInfo& o) {
        if (!matcher.ok()) {
          failure = matcher.status();
          return Visit::kStop;
        }
        if (matcher->Matches(o.key) && CheckFileTime(from, to, o.last_modified)) visitor(o);
        return Visit::kContinue;
      }));
  return failure;
}

Result<Names> ListObjectsByMask(const ObjectLister& list, const std::string& bucket,
                                const std::string& mask, int64_t from, int64_t to) {
  Names out;
  VESK_RETURN_IF_ERROR(WalkObjectsByMask(list, bucket, mask, from, to,
                                         [&](const ObjectInfo& o) { out.push_back(o.key); }));
  return out;
}

Result<std::string> FolderPrefix(std::string_view bucket, std::string_view folder) {
  std::string_view trimmed = folder;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) {
    return InvalidArgument(fmt::format(
        "refusing to remove folder '{}' of bucket '{}': it names no folder, and every object "
        "whose key holds a \"/\" would go",
        folder, bucket));
  }
  return std::string(trimmed) + "/";
}

Status RmrfByPrefix(Iface& store, const ObjectLister& list, const std::string& bucket,
                    const std::string& folder) {
  VESK_ASSIGN_OR_RETURN(std::string prefix, FolderPrefix(bucket, folder));
  // Keys are gathered before any is deleted, so a listing that fails partway removes nothing.
  // Folder "a/b" gives the prefix "a/b/", which leaves "a/bc" alone.
  std::vector<ChunkId> chunks;
  VESK_RETURN_IF_ERROR(list(bucket, prefix, [&](const ObjectInfo& o) {
    // The store lists by prefix already; the check keeps a store that
    // answers loosely from taking anything else along.
    if (o.key.starts_with(prefix)) chunks.emplace_back().ChunkName = o.key;
    return Visit::kContinue;
  }));
  return store.Rm(bucket, chunks);
}

Status RmInGroups(std::vector<ChunkId>& chunks, int portion, const BatchRemover& remove) {
  return RemoveInGroups(chunks, portion, [&](const std::vector<ChunkId>& parts) -> Status {
    std::vector<std::string> keys;
    keys.reserve(parts.size());
    for (const ChunkId& c : parts) keys.push_back(c.ChunkName);
    VESK_ASSIGN_OR_RETURN(std::vector<KeyRefusal> refused, remove(keys));
    return RefusedDeletions(refused);
  });
}

Result<Names> DeleteChunksWith(Iface& store, const Filter& f, const BatchRemover& remove,
                               RefusedKeys refused_keys, const Diagnostics& diagnostics) {
  VESK_ASSIGN_OR_RETURN(Names listed, store.ListChunks(f, 1000));
  if (listed.empty()) return Names{};
  VESK_ASSIGN_OR_RETURN(Names kept, ChunksUpTo(listed, f.TimeTo));
  if (kept.empty()) return Names{};
  VESK_ASSIGN_OR_RETURN(std::vector<KeyRefusal> refused, remove(kept));
  if (refused.empty()) return kept;
  if (refused_keys != RefusedKeys::kLeaveOut) {
    std::vector<std::string> lines;
    for (const KeyRefusal& r : refused) {
      lines.push_back(RefusalLine(r));
      Report(diagnostics, lines.back());
    }
    if (refused_keys == RefusedKeys::kPrintAndFail) return JoinFailures(lines);
  }
  std::unordered_set<std::string> out;
  for (const KeyRefusal& r : refused) out.insert(r.key);
  Names deleted;
  deleted.reserve(kept.size());
  for (std::string& k : kept) {
    if (!out.contains(k)) deleted.push_back(std::move(k));
  }
  return deleted;
}

}  // namespace vesk
