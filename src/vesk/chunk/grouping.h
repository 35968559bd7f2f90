#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vesk/base/status.h"
#include "vesk/chunk/chunk.h"

namespace vesk {

// The failure slot shared by the tasks of one parallel run. Written by the
// run's collector, read by tasks that want to give up early. Thread-safe.
class SharedError {
 public:
  Status Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  void Set(Status s) {
    std::lock_guard<std::mutex> lock(mu_);
    err_ = std::move(s);
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> lock(mu_);
    return !err_.ok();
  }

 private:
  mutable std::mutex mu_;
  Status err_;
};

// Sort adaptor over a list of chunks, ordered by ChunkName byte by byte.
class ChunksSorter {
 public:
  explicit ChunksSorter(std::vector<ChunkId>& chunks) : chunks_(chunks) {}
  size_t Len() const { return chunks_.size(); }
  bool Less(size_t i, size_t j) const { return chunks_[i].ChunkName < chunks_[j].ChunkName; }
  void Swap(size_t i, size_t j) { std::swap(chunks_[i], chunks_[j]); }
  // Sorts the list in place (not stable).
  void Sort();

 private:
  std::vector<ChunkId>& chunks_;
};

// MD5 hex digest of the parts' names from their last "/" on (the whole name
// when there is none), fed in order.
std::string GetCompoundChunkName(const std::vector<ChunkId>& parts);

// Sorts chunks by name (in place) and cuts them into groups of at most
// `portion` members whose total size stays strictly below `size` (a group's
// first member is always taken). Each group is named
// "<tmp_folder>/<GetCompoundChunkName>".
std::vector<CompoundChunkId> SliceChunks(std::vector<ChunkId>& chunks, int portion, int64_t size,
                                         std::string_view tmp_folder);

// Names of compound objects given out by one merge run. Two groups of a run
// must never write one object, yet their digest names coincide whenever
// their parts have equal base names (equal times in two streams or
// folders); the grouping gives every group whose name is already taken
// another one, deterministically (see DistinctGroupName).
using TakenNames = std::unordered_set<std::string>;

// folder + "/" + GetCompoundChunkName(parts) unless `taken` holds it; then
// the digest of the parts' whole names, and failing that that name with
// "-2", "-3", ... appended. The name returned is added to taken.
std::string DistinctGroupName(std::string_view folder, const std::vector<ChunkId>& parts,
                              TakenNames& taken);

using GroupCallback = std::function<Status(const CompoundChunkId& group, SharedError& shared)>;

// Groups one merge level and runs `callback` on every group, ten at a time.
// Groups that the next level would merge again keep their name in
// tmp_folder; the others are renamed into dst_folder (final). No two groups
// of the call get one name, nor a name in `taken` (the names of the run's
// earlier levels) when given; the names given are added to it.
Status ChunkArraySliceMaxSize(std::vector<ChunkId>& chunks, int portion, int64_t size,
                              std::string_view dst_folder, std::string_view tmp_folder,
                              const GroupCallback& callback, TakenNames* taken = nullptr);

inline constexpr int64_t kMaxCompoundSize = 5368709120;  // 5 GiB

// ChunkArraySliceMaxSize with a size limit of 5 GiB.
Status ChunkArraySlice(std::vector<ChunkId>& chunks, int portion, std::string_view dst_folder,
                       std::string_view tmp_folder, const GroupCallback& callback,
                       TakenNames* taken = nullptr);

// The deletion run that every store's Rm makes: groups of at most `portion`
// chunks (by name order), up to ten groups at a time; `remove` gets one
// group's parts and is not called once the run has failed.
Status RemoveInGroups(std::vector<ChunkId>& chunks, int portion,
                      const std::function<Status(const std::vector<ChunkId>& parts)>& remove);

// Runs callback(k, args[i], shared) in batches of `portion` concurrent tasks
// (k is the position within the batch). After a batch in which any task
// failed, no further batch starts and the failure that arrived last is
// returned. Every started task is waited for.
template <typename T>
Status runParallel(const std::vector<T>& args, int portion,
                   const std::function<Status(int, const T&, SharedError&)>& callback);

// Runs task(i) for every i in [0, count) with up to `width` tasks in flight
// at once: each worker takes the next index as soon as its task is done, so
// one slow task holds back nothing but itself (runParallel's batches wait
// for their slowest). After a failure no further task starts; the tasks
// already running finish, and the first failure is returned. For many
// requests of one kind, where a batch's wait would cost a round trip.
Status runInFlight(size_t count, int width, const std::function<Status(size_t i)>& task);

// Folds a task's own failure and the run's shared failure into one result.
std::function<Status(const Status&)> CheckErrorFn(const SharedError* shared);

namespace internal {
// Type-erased core of runParallel.
Status RunParallelErased(size_t count, int portion,
                         const std::function<Status(int, size_t, SharedError&)>& task);
}  // namespace internal

template <typename T>
Status runParallel(const std::vector<T>& args, int portion,
                   const std::function<Status(int, const T&, SharedError&)>& callback) {
  return internal::RunParallelErased(
      args.size(), portion,
      [&](int k, size_t i, SharedError& shared) { return callback(k, args[i], shared); });
}

}  // namespace vesk
