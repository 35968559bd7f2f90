#include "vesk/backends/fs/tree_walk.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vesk::fswalk {

namespace {

// Eight bytes of a name from `at` as one big-endian number, NUL-padded past
// its end (which sorts as the end of a name does: no name holds a NUL).
uint64_t BigEndianWord(std::string_view name, size_t at) {
  uint64_t v = 0;
  if (at + 8 <= name.size()) {
    std::memcpy(&v, name.data() + at, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }
  for (size_t i = 0; i < 8; ++i) {
    const size_t k = at + i;
    v = v << 8 | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0u);
  }
  return v;
}

}  // namespace

int ReadDirSorted(int dir_fd, DirEntries& out) {
  out.entries.clear();
  out.names.clear();
  // Offsets into names while it may still grow; views once it is complete.
  // The sort compares the first sixteen bytes as two numbers, which tell
  // apart every two names of a chunk directory without a look at them.
  struct Pending {
    uint64_t hi, lo;
    uint32_t offset, size;
    unsigned char type;
  };
  std::vector<Pending> pending;
  alignas(dirent64) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    // A batch's names take fewer bytes than its records, each of which is
    // at least 24 bytes long: the buffers grow once per batch.
    out.names.reserve(out.names.size() + static_cast<size_t>(n));
    pending.reserve(pending.size() + static_cast<size_t>(n) / 24);
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + off);
      off += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const std::string_view view(name);
      pending.push_back({BigEndianWord(view, 0), BigEndianWord(view, 8),
                         static_cast<uint32_t>(out.names.size()),
                         static_cast<uint32_t>(view.size()), e->d_type});
      out.names.insert(out.names.end(), name, name + view.size() + 1);
    }
  }
  const auto name_of = [&](const Pending& p) {
    return std::string_view(out.names.data() + p.offset, p.size);
  };
  std::sort(pending.begin(), pending.end(), [&](const Pending& a, const Pending& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    // Equal keys: both names are longer than sixteen bytes (or the same).
    const std::string_view x = name_of(a), y = name_of(b);
    return x.substr(std::min<size_t>(16, x.size())) < y.substr(std::min<size_t>(16, y.size()));
  });
  out.entries.reserve(pending.size());
  for (const Pending& p : pending) out.entries.push_back({name_of(p), p.type});
  return 0;
}

int ReadDirSorted(const std::string& path, DirEntries& out) {
  out.entries.clear();
  out.names.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ReadDirSorted(fd, out);
  ::close(fd);
  return err;
}

EntryType TypeAt(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kDir;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::kOther;
      if (S_ISREG(st.st_mode)) return EntryType::kFile;
      if (S_ISDIR(st.st_mode)) return EntryType::kDir;
      return EntryType::kOther;
    }
    default:
      return EntryType::kOther;
  }
}

namespace {

// The directory `name` of dir_fd, not through a link; -1 when it cannot be
// opened as one (gone, or swapped for something else meanwhile).
int OpenSubdir(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Visits what lies below the directory open as dir_fd, shown as path.
// Returns false when the walk must stop.
bool WalkDir(int dir_fd, std::string& path, const std::function<Visit(const Entry&)>& visit,
             const PruneFn& prune) {
  DirEntries entries;
  if (ReadDirSorted(dir_fd, entries) != 0) return true;
  const size_t base_len = path.size();
  for (const DirEntry& e : entries) {
    const char* name = e.name.data();  // NUL-terminated
    path.resize(base_len);
    path.push_back('/');
    path.append(e.name);
    const EntryType type = TypeAt(dir_fd, name, e.type);
    if (type == EntryType::kDir && prune) {
      std::string parent = path.substr(0, base_len);
      if (prune(parent, e.name)) continue;
    }
    if (visit(Entry{path, type, dir_fd, name}) == Visit::kStop) return false;
    if (type != EntryType::kDir) continue;
    const int sub = OpenSubdir(dir_fd, name);
    if (sub < 0) continue;
    const bool go_on = WalkDir(sub, path, visit, prune);
    ::close(sub);
    if (!go_on) return false;
  }
  path.resize(base_len);
  return true;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void WalkAt(int parent_fd, const std::string& name, const std::string& start_path,
            const std::function<Visit(const Entry&)>& visit, const PruneFn& prune) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  EntryType type = S_ISREG(st.st_mode)   ? EntryType::kFile
                   : S_ISDIR(st.st_mode) ? EntryType::kDir
                                         : EntryType::kOther;
  std::string path = start_path;
  if (visit(Entry{path, type, parent_fd, name.c_str()}) == Visit::kStop) return;
  if (type != EntryType::kDir) return;
  const int dir = OpenSubdir(parent_fd, name.c_str());
  if (dir < 0) return;
  WalkDir(dir, path, visit, prune);
  ::close(dir);
}

void Walk(const std::string& start, const std::function<Visit(const Entry&)>& visit,
          const PruneFn& prune) {
  WalkAt(AT_FDCWD, start, start, visit, prune);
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
