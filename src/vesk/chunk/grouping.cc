#include "vesk/chunk/grouping.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "vesk/auth/crypto.h"

namespace vesk {

void ChunksSorter::Sort() {
  std::sort(chunks_.begin(), chunks_.end(),
            [](const ChunkId& a, const ChunkId& b) { return a.ChunkName < b.ChunkName; });
}

namespace {

// MD5 hex digest of the parts' names, each cut to its base name ("/" on)
// or whole.
std::string NameDigest(const std::vector<ChunkId>& parts, bool base_names) {
  auth::Hasher md5(auth::Hasher::Kind::kMd5);
  for (const ChunkId& p : parts) {
    std::string_view name = p.ChunkName;
    if (auto pos = name.rfind('/'); base_names && pos != std::string_view::npos) {
      name.remove_prefix(pos);
    } else if (!base_names) {
      // A separator ahead of every whole name, so that ("a", "bc") and
      // ("ab", "c") differ.
      md5.Update("\n");
    }
    md5.Update(name);
  }
  return auth::Hex(md5.Finish());
}

// Gives every group of `groups` whose name is taken (by `taken` or an
// earlier group) a distinct one in `folder`.
void MakeNamesDistinct(std::vector<CompoundChunkId>& groups, std::string_view folder,
                       TakenNames& taken) {
  for (auto& g : groups) {
    // The insert both tests and reserves the name. The first holder keeps it; DistinctGroupName
    // reserves the replacement itself.
    if (taken.insert(g.Id.ChunkName).second) continue;
    g.Id.ChunkName = DistinctGroupName(folder, g.Parts, taken);
  }
}

}  // namespace

std::string GetCompoundChunkName(const std::vector<ChunkId>& parts) {
  return NameDigest(parts, /*base_names=*/true);
}

std::string DistinctGroupName(std::string_view folder, const std::vector<ChunkId>& parts,
                              TakenNames& taken) {
  const std::string dir = std::string(folder) + "/";
  std::string name = dir + NameDigest(parts, /*base_names=*/true);
  if (taken.insert(name).second) return name;
  const std::string whole = dir + NameDigest(parts, /*base_names=*/false);
  name = whole;
  // Tries the whole-name digest as it is, then with "-2", "-3" and so on. The insert in the
  // condition means the loop ends with the name already reserved.
  for (int n = 2; !taken.insert(name).second; ++n) name = whole + "-" + std::to_string(n);
  return name;
}

namespace {

// Groups of consecutive chunks in the order given.
std::vector<CompoundChunkId> SliceInOrder(const std::vector<ChunkId>& chunks, int portion,
                                          int64_t size, std::string_view tmp_folder) {
  if (portion < 1) portion = 1;
  std::vector<CompoundChunkId> groups;
  size_t i = 0;
  while (i < chunks.size()) {
    CompoundChunkId g;
    int64_t total = chunks[i].Size;
    // Taken without a size check, so a chunk at or above the limit forms a group alone and the
    // outer loop always advances.
    g.Parts.push_back(chunks[i]);
    size_t j = i + 1;
    // With size 10 and portion 3, sizes 4, 5, 1 give the groups {4, 5} and {1}: 4 + 5 is below 10,
    // but 9 + 1 is not.
    while (static_cast<int>(g.Parts.size()) < portion && j < chunks.size() &&
           total + chunks[j].Size < size) {
      total += chunks[j].Size;
      g.Parts.push_back(chunks[j]);
      ++j;
    }
    g.Id.Size = total;
    g.Id.ChunkName = std::string(tmp_folder) + "/" + GetCompoundChunkName(g.Parts);
    groups.push_back(std::move(g));
    i = j;
  }
  return groups;
}

}  // namespace

std::vector<CompoundChunkId> SliceChunks(std::vector<ChunkId>& chunks, int portion, int64_t size,
                                         std::string_view tmp_folder) {
  // Sorting first makes the cut, and so the digests, independent of the order in which distinct
  // names were listed. The caller's vector stays sorted.
  ChunksSorter(chunks).Sort();
  return SliceInOrder(chunks, portion, size, tmp_folder);
}

Status ChunkArraySliceMaxSize(std::vector<ChunkId>& chunks, int portion, int64_t size,
                              std::string_view dst_folder, std::string_view tmp_folder,
                              const GroupCallback& callback, TakenNames* taken) {
  if (chunks.empty()) return Status::OK();
  TakenNames own;
  TakenNames& names = taken != nullptr ? *taken : own;
  std::vector<CompoundChunkId> first = SliceChunks(chunks, portion, size, tmp_folder);
  // Distinct temporary names first: the next level's grouping below tells
  // the groups apart by them.
  TakenNames tmp_names;
  MakeNamesDistinct(first, tmp_folder, tmp_names);
  std::vector<ChunkId> ids;
  ids.reserve(first.size());
  // Each group stands in as a single chunk, carrying its summed size, when the next level is
  // planned.
  for (const auto& g : first) ids.push_back(g.Id);
  // The next level joins neighbouring groups: which groups it merges again
  // is decided in the chunks' order, not in the order of the groups' names.
  std::vector<CompoundChunkId> next = SliceInOrder(ids, portion, size, tmp_folder);
  std::unordered_set<std::string> merged_again;
  for (const auto& g : next) {
    // A planned group of one has nothing left to join, so it is final. With portion 2, four small
    // chunks make two groups that the next level joins, so both stay temporary; two small chunks
    // make one group, which is final.
    if (g.Parts.size() > 1) {
      for (const auto& p : g.Parts) merged_again.insert(p.ChunkName);
    }
  }
  for (auto& g : first) {
    if (merged_again.count(g.Id.ChunkName)) {
      // Temporary names are recorded too, so that later levels using the same set avoid them.
      names.insert(g.Id.ChunkName);
    } else {
      g.Id.ChunkName = DistinctGroupName(dst_folder, g.Parts, names);
    }
  }
  // All names are settled before any callback thread starts, so the name set needs no lock here.
  return runParallel<CompoundChunkId>(
      first, 10,
      [&](int, const CompoundChunkId& g, SharedError& shared) { return callback(g, shared); });
}

Status ChunkArraySlice(std::vector<ChunkId>& chunks, int portion, std::string_view dst_folder,
                       std::string_view tmp_folder, const GroupCallback& callback,
                       TakenNames* taken) {
  return ChunkArraySliceMaxSize(chunks, portion, kMaxCompoundSize, dst_folder, tmp_folder, callback,
                                taken);
}

Status RemoveInGroups(std::vector<ChunkId>& chunks, int portion,
                      const std::function<Status(const std::vector<ChunkId>& parts)>& remove) {
  // Only the parts reach `remove`; the group names are ignored, hence the empty folders.
  return ChunkArraySlice(chunks, portion, "", "",
                         [&](const CompoundChunkId& group, SharedError& shared) -> Status {
                           // Skips groups whose task starts after a failure in the same batch was
                           // recorded; runParallel itself stops only between batches.
                           if (shared.IsSet()) return shared.Get();
                           return remove(group.Parts);
                         });
}

std::function<Status(const Status&)> CheckErrorFn(const SharedError* shared) {
  // Captures the pointer, not the status: each call reads the slot afresh, and the slot must
  // outlive the returned function. The task's own failure wins over the shared one.
  return [shared](const Status& err) -> Status {
    if (!err.ok()) return err;
    if (shared != nullptr) return shared->Get();
    return Status::OK();
  };
}

Status runInFlight(size_t count, int width, const std::function<Status(size_t i)>& task) {
  std::mutex mu;
  size_t next = 0;
  Status first;
  // The next index, or count once all are taken or a task has failed.
  const auto take = [&] {
    // One mutex guards both `next` and `first`, so once a failure is recorded no worker can take
    // another index.
    std::lock_guard<std::mutex> lock(mu);
    return first.ok() && next < count ? next++ : count;
  };
  // A width below 1 counts as 1, and there are never more threads than tasks; a count of 0 starts
  // none.
  const size_t workers = std::min(count, static_cast<size_t>(std::max(width, 1)));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i = take(); i < count; i = take()) {
        Status s = task(i);
        if (s.ok()) continue;
        std::lock_guard<std::mutex> lock(mu);
        // Failures from tasks that were already running are dropped once one is held.
        if (first.ok()) first = std::move(s);
      }
    });
  }
  // The workers use this frame's locals by reference, so they must end before it returns; after
  // the joins `first` can be read without the lock.
  for (auto& t : threads) t.join();
  return first;
}

namespace internal {

Status RunParallelErased(size_t count, int portion,
                         const std::function<Status(int, size_t, SharedError&)>& task) {
  if (portion < 1) portion = 1;
  SharedError shared;
  std::mutex mu;
  std::condition_variable cv;
  // A count of 25 with portion 10 runs batches of 10, 10 and 5; k restarts at 0 in each, while
  // start + k indexes the whole list.
  for (size_t start = 0; start < count; start += static_cast<size_t>(portion)) {
    const size_t n = std::min(count - start, static_cast<size_t>(portion));
    std::deque<Status> results;  // completion order
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      threads.emplace_back([&, k] {
        Status s = task(static_cast<int>(k), start + k, shared);
        std::lock_guard<std::mutex> lock(mu);
        results.push_back(std::move(s));
        cv.notify_one();
      });
    }
    for (size_t received = 0; received < n; ++received) {
      Status s;
      {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate also covers results pushed before this wait began, whose notification
        // nobody heard.
        cv.wait(lock, [&] { return !results.empty(); });
        s = std::move(results.front());
        results.pop_front();
      }
      // Set while the batch is still running, so that its other tasks can see the failure. A later
      // failure overwrites an earlier one.
      if (!s.ok()) shared.Set(std::move(s));
    }
    // A thread may still be leaving its lambda after its result was received, and destroying an
    // unjoined thread would terminate the process.
    for (auto& t : threads) t.join();
    if (shared.IsSet()) return shared.Get();
  }
  return Status::OK();
}

}  // namespace internal
}  // namespace vesk
