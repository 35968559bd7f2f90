/*
 * Walks a directory tree in a fixed order and reports what it finds to a callback that can end the
 * walk. The walk classifies the start itself, then reads and sorts one directory at a time and
 * recurses, extending and trimming a single path string as it goes. An optional predicate is asked
 * about a directory before it is visited; the chunk rule built here is such a predicate, and it
 * skips a directory when no match for a key prefix is possible below it.
 */
#include "vesk/backends/fs/tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vesk::fswalk {
namespace {}  // namespace

int ReadDirSorted(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return errno;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    out.push_back({n, e->d_type});
  }
  ::closedir(d);
  // Names are sorted within one directory, which is not the byte order of whole paths: directory
  // "a" and its "a/x" come before the sibling "a.txt", although "." sorts before "/".
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return 0;
}

EntryType TypeOf(const std::string& path, unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kDir;
    // Some file systems do not fill in d_type, so the type is asked for; lstat keeps a link from
    // being reported as its target.
    case DT_UNKNOWN: {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return EntryType::kOther;
      if (S_ISREG(st.st_mode)) return EntryType::kFile;
      if (S_ISDIR(st.st_mode)) return EntryType::kDir;
      return EntryType::kOther;
    }
    default:
      return EntryType::kOther;
  }
}

namespace {

// Returns false when the walk must stop.
bool WalkDir(std::string& path, const std::function<Visit(const Entry&)>& visit,
             const PruneFn& prune) {
  std::vector<DirEntry> entries;
  if (ReadDirSorted(path, entries) != 0) return true;
  const size_t base_len = path.size();
  for (const DirEntry& e : entries) {
    // The buffer still holds the previous entry's name here. Since Entry refers to this same
    // string, a visitor that keeps the path must copy it.
    path.resize(base_len);
    path.push_back('/');
    path.append(e.name);
    const EntryType type = TypeOf(path, e.type);
    if (type == EntryType::kDir && prune) {
      std::string parent = path.substr(0, base_len);
      if (prune(parent, e.name)) continue;
    }
    if (visit(Entry{path, type}) == Visit::kStop) return false;
    if (type == EntryType::kDir && !WalkDir(path, visit, prune)) return false;
  }
  path.resize(base_len);
  return true;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void Walk(const std::string& start, const std::function<Visit(const Entry&)>& visit,
          const PruneFn& prune) {
  struct stat st {};
  if (::lstat(start.c_str(), &st) != 0) return;
  EntryType type = S_ISREG(st.st_mode)   ? EntryType::kFile
                   : S_ISDIR(st.st_mode) ? EntryType::kDir
                                         : EntryType::kOther;
  std::string path = start;
  if (visit(Entry{path, type}) == Visit::kStop) return;
  if (type == EntryType::kDir) WalkDir(path, visit, prune);
}

PruneFn ChunkPrefixPrune(const std::string& start, const std::string& prefix) {
  // Slashes in the prefix: a file path can hold the prefix entirely inside
  // the part below a pruned directory only if that part has as many.
  const auto prefix_slashes = std::count(prefix.begin(), prefix.end(), '/');
  const bool start_is_day = [&] {
    auto pos = start.rfind('/');
    std::string_view last = pos == std::string::npos ? std::string_view(start)
                                                     : std::string_view(start).substr(pos + 1);
    return last.size() == 6 && AllDigits(last);
  }();
  // Captures by value, so the predicate may outlive both arguments. With start "r/b" and prefix
  // "r/b/2401", directory "240102" stays because "r/b/240102/" contains the prefix, while "230101"
  // is skipped.
  return [=](const std::string& dir_path, std::string_view name) {
    if (dir_path != start || !AllDigits(name)) return false;
    // Below a day directory come "HH/<file>" (one "/"); below an hour
    // directory only the file.
    long below_slashes;
    if (name.size() == 6) {
      below_slashes = 1;
    } else if (name.size() == 2 && start_is_day) {
      below_slashes = 0;
    } else {
      return false;
    }
    if (prefix_slashes <= below_slashes) return false;
    // Everything before the part below: "<start>/<name>/".
    std::string head = dir_path;
    head.push_back('/');
    head.append(name);
    head.push_back('/');
    if (head.find(prefix) != std::string::npos) return false;
    // The prefix could also begin inside head and run on below it.
    for (size_t k = 1; k < prefix.size() && k <= head.size(); ++k) {
      // Looks for a match that straddles the boundary: prefix "01/07/a" could begin at the end of
      // "r/b/240101/", so that directory must stay. Full containment was tested above, hence k
      // stops short of the prefix's length.
      if (head.compare(head.size() - k, k, prefix, 0, k) == 0) return false;
    }
    return true;
  };
}

}  // namespace vesk::fswalk
