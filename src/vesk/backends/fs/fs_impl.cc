#include "vesk/backends/fs/fs_impl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vesk/backends/fs/paths.h"
#include "vesk/backends/fs/tree_walk.h"
#include "vesk/base/log.h"
#include "vesk/base/random.h"
#include "vesk/chunk/grouping.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/deletion.h"

namespace vesk {
namespace {

Status Refused(std::string_view what) {
  return InvalidArgument(fmt::format("path '{}' leads outside the storage root", what));
}

// realpath(3) in three system calls whatever the depth: the kernel follows
// the links while opening, and names what it opened. glibc's realpath asks
// readlink of every component, which cost more than the rest of a small
// upload. Falls back to realpath where /proc is not mounted.
char* RealPath(const char* path, char* buf) {
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return nullptr;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(proc, buf, PATH_MAX - 1);
  ::close(fd);
  // A name that is no absolute path (or an entry removed meanwhile, which
  // the kernel marks " (deleted)") is left to realpath.
  if (n <= 0 || buf[0] != '/' ||
      std::string_view(buf, static_cast<size_t>(n)).ends_with(" (deleted)")) {
    return ::realpath(path, buf);
  }
  buf[n] = '\0';
  return buf;
}

// The path with every symbolic link in it resolved: realpath of its longest
// existing part, the rest (nothing of which exists yet) appended. A dangling
// link is followed to its target the same way, so that a link to a place
// still to be made outside the root is caught before anything is made
// through it.
Result<std::string> ResolveExisting(const std::string& path, int links_followed = 0) {
  std::string probe = path;
  std::string rest;  // the part below probe, nothing of which exists
  for (;;) {
    char buf[PATH_MAX];
    if (RealPath(probe.c_str(), buf) != nullptr) return fspath::Join({buf, rest});
    const int err = errno;
    if ((err != ENOENT && err != ENOTDIR) || probe == "." || probe == "/") {
      return ErrnoStatus("realpath " + probe, err);
    }
    struct stat st {};
    if (::lstat(probe.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (links_followed >= 40) return ErrnoStatus("realpath " + path, ELOOP);
      const ssize_t n = ::readlink(probe.c_str(), buf, sizeof buf - 1);
      if (n < 0) return ErrnoStatus("readlink " + probe, errno);
      const std::string_view target(buf, static_cast<size_t>(n));
      const std::string resolved = target.substr(0, 1) == "/"
                                       ? fspath::Join({target, rest})
                                       : fspath::Join({fspath::DirPart(probe), target, rest});
      return ResolveExisting(resolved.empty() ? "." : resolved, links_followed + 1);
    }
    auto pos = probe.rfind('/');
    const std::string_view last = pos == std::string::npos
                                      ? std::string_view(probe)
                                      : std::string_view(probe).substr(pos + 1);
    rest = fspath::Join({last, rest});
    if (pos == std::string::npos) {
      probe = ".";
    } else if (pos == 0) {
      probe = "/";
    } else {
      probe.resize(pos);
    }
  }
}

bool IsBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// Removal failures that leave nothing behind: the entry is already gone
// (or a part of its path is no directory, so it cannot be there).
bool Absent(int err) { return err == ENOENT || err == ENOTDIR; }

// Removes one file (or empty directory) named by key; nullopt when it is gone.
std::optional<KeyRefusal> RemoveOne(const std::string& key, const std::string& path) {
  if (::remove(path.c_str()) == 0 || Absent(errno)) return std::nullopt;
  return KeyRefusal{key, "", ErrnoStatus("remove " + path, errno).message()};
}

// Removes path and everything below it, symbolic links themselves and never
// their targets. Whatever stays is named in refused, except directories that
// stay only because something named below them did. False when anything
// stayed.
bool RemoveTree(const std::string& path, const std::string& key, std::vector<KeyRefusal>& refused) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (Absent(errno)) return true;
    refused.push_back({key, "", ErrnoStatus("lstat " + path, errno).message()});
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<fswalk::DirEntry> entries;
    if (int err = fswalk::ReadDirSorted(path, entries); err != 0) {
      if (Absent(err)) return true;
      refused.push_back({key, "", ErrnoStatus("open " + path, err).message()});
      return false;
    }
    bool all = true;
    for (const auto& e : entries) {
      all = RemoveTree(path + "/" + e.name, fspath::Join({key, e.name}), refused) && all;
    }
    if (!all) return false;
  }
  if (auto r = RemoveOne(key, path)) {
    refused.push_back(std::move(*r));
    return false;
  }
  return true;
}

}  // namespace

Status ensureDir(const std::string& dirName) {
  std::string cur;
  size_t i = 0;
  if (!dirName.empty() && dirName[0] == '/') {
    cur = "/";
    i = 1;
  }
  while (i <= dirName.size()) {
    size_t j = dirName.find('/', i);
    if (j == std::string::npos) j = dirName.size();
    if (j > i) {
      if (!cur.empty() && cur.back() != '/') cur.push_back('/');
      cur.append(dirName, i, j - i);
      if (::mkdir(cur.c_str(), 0755) != 0) {
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::stat(cur.c_str(), &st) != 0) {
          return ErrnoStatus("mkdir " + cur, err);
        }
        if (!S_ISDIR(st.st_mode)) return ErrnoStatus("mkdir " + cur, ENOTDIR);
      }
    }
    i = j + 1;
  }
  return Status::OK();
}

Result<std::unique_ptr<Iface>> newFSImpl(const EnvLookup& env) {
  std::string root = EnvOr(env, "STORAGE_FS_DIR");
  if (root.empty()) {
    return InvalidArgument("missing 'STORAGE_FS_DIR' environment variable");
  }
  return std::unique_ptr<Iface>(std::make_unique<FSImpl>(std::move(root)));
}

Result<std::string> FSImpl::PathInRoot(std::string_view bucket, std::string_view rel) const {
  if (!bucket.empty() && bucket[0] == '/') {
    return InvalidArgument(fmt::format("bucket name '{}' must not be an absolute path", bucket));
  }
  // A named bucket may not climb out of the root; an empty one (or ".")
  // leaves the root's own entries to the key.
  const std::string clean_bucket = fspath::Clean(bucket);
  if (clean_bucket == ".." || clean_bucket.rfind("../", 0) == 0) {
    return InvalidArgument(fmt::format("invalid bucket name '{}'", bucket));
  }
  const std::string inner = fspath::Join({bucket, rel});
  if (inner.empty() || inner == ".") {
    return InvalidArgument(
        fmt::format("bucket '{}' and name '{}' make the storage root itself", bucket, rel));
  }
  if (inner == ".." || inner.rfind("../", 0) == 0) return Refused(inner);
  std::string path = fspath::Join({root_, inner});
  // The root need not exist yet (it is made on the first upload); what
  // exists of either path is compared with its links resolved.
  VESK_ASSIGN_OR_RETURN(std::string real_root, ResolveExisting(fspath::Clean(root_)));
  VESK_ASSIGN_OR_RETURN(std::string real, ResolveExisting(path));
  if (!IsBelow(real, real_root)) return Refused(inner);
  return path;
}

Status FSImpl::CreateBucket(const std::string& bucketName, const std::string&, int64_t) {
  VESK_ASSIGN_OR_RETURN(std::string dir, PathInRoot(bucketName, ""));
  Status st = ensureDir(dir);
  if (!st.ok()) {
    return IOError(fmt::format("failed to create directory '{}': {}", dir, st.message()));
  }
  return Status::OK();
}

Status FSImpl::ListNames(const std::string& bucket, const std::string& prefix,
                         const std::function<Visit(const std::string&)>& visit) {
  VESK_ASSIGN_OR_RETURN(std::string start, PathInRoot(bucket, fspath::DirPart(prefix)));
  fswalk::Walk(
      start,
      [&](const fswalk::Entry& e) {
        if (e.type != fswalk::EntryType::kFile) return Visit::kContinue;
        if (e.path.find(prefix) == std::string::npos) return Visit::kContinue;
        return visit(e.path);
      },
      fswalk::ChunkPrefixPrune(start, prefix));
  return Status::OK();
}

Result<Names> FSImpl::ListChunks(const Filter& f, int maxItems) {
  return WalkChunks(f, maxItems, *this);
}

Result<Names> FSImpl::DeleteChunks(const Filter& f) {
  VESK_ASSIGN_OR_RETURN(Names listed, ListChunks(f, 1000));
  VESK_ASSIGN_OR_RETURN(Names kept, ChunksUpTo(listed, f.TimeTo));
  Names deleted;
  deleted.reserve(1000);
  for (auto& path : kept) {
    // A file that stays is not reported as deleted; the caller learns of it
    // from the log and meets it again in its next call.
    if (auto refusal = RemoveOne(path, path)) {
      VESK_LOG("{}", RefusalLine(*refusal));
      continue;
    }
    deleted.push_back(std::move(path));
  }
  return deleted;
}

Result<Download> FSImpl::DownloadChunk(const std::string& bucketName,
                                       const std::string& chunkName) {
  VESK_ASSIGN_OR_RETURN(std::string path, PathInRoot(bucketName, chunkName));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return ErrnoStatus("read " + path, EISDIR);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open " + path, errno);
  Download d;
  d.size = st.st_size;
  d.stream = std::make_unique<FileReadStream>(fd, st.st_size);
  return d;
}

Result<Names> FSImpl::ListBuckets(const std::string&) {
  std::vector<fswalk::DirEntry> entries;
  if (int err = fswalk::ReadDirSorted(root_, entries); err != 0) {
    return ErrnoStatus("open " + root_, err);
  }
  Names out;
  for (const auto& e : entries) {
    if (fswalk::TypeOf(root_ + "/" + e.name, e.type) == fswalk::EntryType::kDir) {
      out.push_back(e.name);
    }
  }
  return out;
}

Result<Names> FSImpl::ListObjects(const std::string& bucket, const std::string& prefix,
                                  int64_t from, int64_t to) {
  VESK_ASSIGN_OR_RETURN(std::string start, PathInRoot(bucket, fspath::DirPart(prefix)));
  Names out;
  out.reserve(1024);
  fswalk::Walk(start, [&](const fswalk::Entry& e) {
    if (e.path.find(prefix) == std::string::npos) return Visit::kContinue;
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) != 0) return Visit::kContinue;
    if (CheckFileTime(
            from, to,
            Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)))) {
      out.push_back(e.path);
    }
    return Visit::kContinue;
  });
  return out;
}

Result<Names> FSImpl::MergeChunks(const std::string&, const std::string&, const std::string&,
                                  const std::string&) {
  return ErrNotImplemented();
}

Status FSImpl::MoveObject(const std::string&, const std::string&, const std::string&) {
  return ErrNotImplemented();
}

Status FSImpl::Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) {
  // A missing file counts as removed; a file that stays, or a name that
  // leads outside the root, fails the group and is named in its error.
  return RemoveInGroups(chunks, 1000, [&](const std::vector<ChunkId>& parts) {
    std::vector<KeyRefusal> refused;
    for (const ChunkId& part : parts) {
      Result<std::string> path = PathInRoot(bucketName, part.ChunkName);
      if (!path.ok()) {
        refused.push_back({part.ChunkName, "", path.status().message()});
        continue;
      }
      if (auto r = RemoveOne(part.ChunkName, *path)) refused.push_back(std::move(*r));
    }
    return RefusedDeletions(refused);
  });
}

Status FSImpl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_ASSIGN_OR_RETURN(std::string path, PathInRoot(bucketName, folder));
  // Entries are named by their keys in the bucket.
  std::vector<KeyRefusal> refused;
  RemoveTree(path, fspath::Join({folder}), refused);
  return RefusedDeletions(refused);
}

namespace {

// Gives the unnamed file fd the name path, replacing what is there.
Status Publish(int fd, const std::string& path) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return Status::OK();
  }
  if (errno != EEXIST) return ErrnoStatus("link " + path, errno);
  const std::string tmp = fmt::format("{}.upload-{}", path, RandomInt63());
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return ErrnoStatus("link " + tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoStatus("rename " + path, err);
  }
  return Status::OK();
}

}  // namespace

Status FSImpl::UploadChunk(ChunkId& chunkId, ReadStream& r) {
  VESK_ASSIGN_OR_RETURN(std::string path, PathInRoot(chunkId.BucketName, CreateChunkPath(chunkId)));
  const std::string dir(fspath::DirPart(path));
  // The data goes into an unnamed file of the target directory that gets its
  // name only once complete: a failed upload leaves neither a partial chunk
  // nor a damaged earlier copy. Filesystems without unnamed files get the
  // file written in place, removed again on failure. The directory is
  // usually there already (chunks of one hour share it): it is made only
  // when opening says it is missing, which saves a mkdir and a stat per
  // level of the path on every other upload.
  int fd = -1;
  bool unnamed = false;
  for (bool made = false;; made = true) {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    unnamed = fd >= 0;
    if (!unnamed) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    const int err = errno;
    if (made || (err != ENOENT && err != ENOTDIR)) return ErrnoStatus("open " + path, err);
    if (Status st = ensureDir(dir); !st.ok()) {
      return IOError(fmt::format("failed to create directory '{}': {}", dir, st.message()));
    }
  }
  Status result = CopyToFd(r, fd, 65536, path);
  if (result.ok() && unnamed) result = Publish(fd, path);
  ::close(fd);
  if (!result.ok() && !unnamed) ::unlink(path.c_str());
  return result;
}

}  // namespace vesk
