#include "vesk/backends/fs/fs_impl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <fmt/format.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vesk/backends/fs/paths.h"
#include "vesk/backends/fs/tree_walk.h"
#include "vesk/base/random.h"
#include "vesk/chunk/grouping.h"
#include "vesk/chunk/keys.h"

namespace vesk {
namespace {

Status Refused(std::string_view what) {
  return InvalidArgument(fmt::format("path '{}' leads outside the storage root", what));
}

// realpath of the longest existing prefix of `path` (which is clean).
Result<std::string> RealExistingPrefix(const std::string& path) {
  std::string probe = path;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(probe.c_str(), buf) != nullptr) return std::string(buf);
    if (errno != ENOENT && errno != ENOTDIR) return ErrnoStatus("realpath " + probe, errno);
    auto pos = probe.rfind('/');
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

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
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
  // A bucket is a directory strictly below the root.
  const std::string clean_bucket = fspath::Clean(bucket);
  if (clean_bucket == "." || clean_bucket == ".." || clean_bucket.rfind("../", 0) == 0) {
    return InvalidArgument(fmt::format("invalid bucket name '{}'", bucket));
  }
  const std::string inner = fspath::Join({bucket, rel});
  const std::string display = inner.empty() ? std::string(bucket) : inner;
  if (inner.empty() || inner == "." || inner == ".." || inner.rfind("../", 0) == 0) {
    return Refused(display.empty() ? "." : display);
  }
  std::string path = fspath::Join({root_, inner});
  char buf[PATH_MAX];
  if (::realpath(root_.c_str(), buf) == nullptr) {
    return ErrnoStatus(fmt::format("storage root '{}' is not accessible", root_), errno);
  }
  const std::string real_root(buf);
  VESK_ASSIGN_OR_RETURN(std::string real, RealExistingPrefix(path));
  // The existing part must be the root itself (nothing below exists yet) or
  // lie below it.
  if (real != real_root && !IsBelow(real, real_root)) return Refused(display);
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
  Names deleted;
  deleted.reserve(1000);
  for (const auto& path : listed) {
    VESK_ASSIGN_OR_RETURN(Time t, ChunkTimeToUTCTime(path));
    if (t.Unix() <= f.TimeTo.Unix()) {
      ::remove(path.c_str());
      deleted.push_back(path);
    }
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
  // Removal errors (a missing file among them) are ignored; a name that
  // leads outside the root is refused and reported after the others.
  return RemoveInGroups(chunks, 1000, [&](const std::vector<ChunkId>& parts) {
    Status refused;
    for (const ChunkId& part : parts) {
      Result<std::string> path = PathInRoot(bucketName, part.ChunkName);
      if (!path.ok()) {
        refused = path.status();
        continue;
      }
      ::remove(path->c_str());
    }
    return refused;
  });
}

Status FSImpl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_ASSIGN_OR_RETURN(std::string path, PathInRoot(bucketName, folder));
  ::nftw(path.c_str(), RemoveEntry, 64, FTW_DEPTH | FTW_PHYS);
  return Status::OK();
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
  if (Status st = ensureDir(dir); !st.ok()) {
    return IOError(fmt::format("failed to create directory '{}': {}", dir, st.message()));
  }
  // The data goes into an unnamed file of the target directory that gets its
  // name only once complete: a failed upload leaves neither a partial chunk
  // nor a damaged earlier copy. Filesystems without unnamed files get the
  // file written in place, removed again on failure.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return ErrnoStatus("open " + path, errno);
  }
  Status result = CopyToFd(r, fd, 65536, path);
  if (result.ok() && unnamed) result = Publish(fd, path);
  ::close(fd);
  if (!result.ok() && !unnamed) ::unlink(path.c_str());
  return result;
}

}  // namespace vesk
