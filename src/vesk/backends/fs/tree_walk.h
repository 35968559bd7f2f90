#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "vesk/storage/walk.h"

namespace vesk::fswalk {

enum class EntryType { kFile, kDir, kOther };

struct Entry {
  const std::string& path;  // start joined with the relative path
  EntryType type;
  int dir_fd;        // the directory that holds the entry, open while visited
  const char* name;  // the entry's name in it
};

struct DirEntry {
  std::string_view name;  // in DirEntries::names, followed by a NUL
  unsigned char type;     // d_type of readdir
};

// The entries of one directory. Their names share one buffer, so that a
// listing of many small directories makes no allocation per entry.
struct DirEntries {
  std::vector<DirEntry> entries;
  std::vector<char> names;  // owns the entries' names; do not touch

  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
};

// A directory's entries without "." and "..", sorted by name; 0 or errno.
int ReadDirSorted(const std::string& path, DirEntries& out);
// The same for the directory open as dir_fd (read from its current offset,
// which is its start for a fresh descriptor).
int ReadDirSorted(int dir_fd, DirEntries& out);
// The type of entry `name` of directory dir_fd; symbolic links are kOther.
EntryType TypeAt(int dir_fd, const char* name, unsigned char d_type);

// Decides whether the walk may skip a directory (and all below it).
using PruneFn = std::function<bool(const std::string& dir_path, std::string_view name)>;

// Visits `start` and everything below it depth-first, each directory's
// entries in byte-wise name order, without following symbolic links.
// Unreadable entries are passed over; a missing start visits nothing.
// Stops when `visit` says so.
void Walk(const std::string& start, const std::function<Visit(const Entry&)>& visit,
          const PruneFn& prune = nullptr);
// The same for the entry `name` of directory parent_fd, shown as
// `start_path`. Every directory below it is opened relative to its parent's
// descriptor, so a link swapped in on the way is met as a link (and not
// entered) rather than followed.
void WalkAt(int parent_fd, const std::string& name, const std::string& start_path,
            const std::function<Visit(const Entry&)>& visit, const PruneFn& prune = nullptr);

// A pruning rule for chunk listings: below `start`, which is the directory
// part of `prefix`, skips directories laid out by the key layout (day or hour
// directories of digits) under which no file path can contain `prefix`.
PruneFn ChunkPrefixPrune(const std::string& start, const std::string& prefix);

}  // namespace vesk::fswalk
