#include "vesk/backends/fs/fs_impl.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vesk/backends/fs/beneath.h"
#include "vesk/backends/fs/paths.h"
#include "vesk/backends/fs/tree_walk.h"
#include "vesk/base/random.h"
#include "vesk/chunk/grouping.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/deletion.h"
#include "vesk/storage/names.h"

namespace vesk {
namespace {

Status Refused(std::string_view what) {
  return InvalidArgument(fmt::format("path '{}' leads outside the storage root", what));
}

// Removal failures that leave nothing behind: the entry is already gone
// (or a part of its path is no directory, so it cannot be there).
bool Absent(int err) { return err == ENOENT || err == ENOTDIR; }

// The last "/"-separated element of a cleaned relative path.
std::string Base(const std::string& rel) {
  const auto pos = rel.rfind('/');
  return pos == std::string::npos ? rel : rel.substr(pos + 1);
}

// Removes entry `name` of directory dir (a file, a link itself and never
// its target, or an empty directory), as remove(3) would; nullopt when it
// is gone.
std::optional<KeyRefusal> RemoveOneAt(int dir, const std::string& name, const std::string& key,
                                      const std::string& path) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return std::nullopt;
  int err = errno;
  if (err == EISDIR) {
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return std::nullopt;
    err = errno;
  }
  if (Absent(err)) return std::nullopt;
  return KeyRefusal{key, "", ErrnoStatus("remove " + path, err).message()};
}

// Removes entry `name` of directory dir and everything below it, symbolic
// links themselves and never their targets; `path` names it in messages.
// Whatever stays is named in refused, except directories that stay only
// because something named below them did. False when anything stayed.
bool RemoveTree(int dir, const std::string& name, const std::string& path, const std::string& key,
                std::vector<KeyRefusal>& refused) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (Absent(errno)) return true;
    refused.push_back({key, "", ErrnoStatus("lstat " + path, errno).message()});
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    // Opened without following a link: one swapped in since the stat is
    // removed as a link below.
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 && Absent(errno)) return true;
    if (sub < 0 && errno != ELOOP) {
      refused.push_back({key, "", ErrnoStatus("open " + path, errno).message()});
      return false;
    }
    if (sub >= 0) {
      fswalk::DirEntries entries;
      const int err = fswalk::ReadDirSorted(sub, entries);
      bool all = err == 0;
      if (err != 0) refused.push_back({key, "", ErrnoStatus("open " + path, err).message()});
      for (const auto& e : entries) {
        const std::string child(e.name);
        all =
            RemoveTree(sub, child, path + "/" + child, fspath::Join({key, child}), refused) && all;
      }
      ::close(sub);
      if (!all) return false;
    }
  }
  if (auto r = RemoveOneAt(dir, name, key, path)) {
    refused.push_back(std::move(*r));
    return false;
  }
  return true;
}

// Where the outcome of resolving a name says that nothing is there.
bool Missing(const Status& st) { return st.code() == StatusCode::kNotFound; }
// A name refused because it leads outside the root (not a system error).
bool Refusal(const Status& st) { return st.code() == StatusCode::kInvalidArgument; }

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

Result<std::unique_ptr<FSImpl>> newFSImpl(const EnvLookup& env, StoreOptions options) {
  std::string root = EnvOr(env, "STORAGE_FS_DIR");
  if (root.empty()) {
    return InvalidArgument("missing 'STORAGE_FS_DIR' environment variable");
  }
  return std::make_unique<FSImpl>(std::move(root), std::move(options.diagnostics));
}

Result<std::string> FSImpl::RelInRoot(std::string_view bucket, std::string_view rel) const {
  VESK_RETURN_IF_ERROR(CheckNames(bucket, rel));
  if (!bucket.empty() && bucket[0] == '/') {
    return InvalidArgument(fmt::format("bucket name '{}' must not be an absolute path", bucket));
  }
  // A named bucket may not climb out of the root; an empty one (or ".")
  // leaves the root's own entries to the key.
  const std::string clean_bucket = fspath::Clean(bucket);
  if (clean_bucket == ".." || clean_bucket.rfind("../", 0) == 0) {
    return InvalidArgument(fmt::format("invalid bucket name '{}'", bucket));
  }
  std::string inner = fspath::Join({bucket, rel});
  // Only a key of the empty bucket can start with "/"; it still names an
  // entry below the root.
  if (!inner.empty() && inner[0] == '/') inner.erase(0, 1);
  if (inner.empty() || inner == ".") {
    return InvalidArgument(
        fmt::format("bucket '{}' and name '{}' make the storage root itself", bucket, rel));
  }
  if (inner == ".." || inner.rfind("../", 0) == 0) return Refused(inner);
  return inner;
}

Result<fsbeneath::Root> FSImpl::OpenRoot(bool make) const {
  Result<fsbeneath::Root> root = fsbeneath::Root::Open(root_);
  if (root.ok() || !make || !Missing(root.status())) return root;
  VESK_RETURN_IF_ERROR(ensureDir(root_));
  return fsbeneath::Root::Open(root_);
}

Status FSImpl::CreateBucket(const std::string& bucketName, const std::string&, int64_t) {
  VESK_ASSIGN_OR_RETURN(std::string rel, RelInRoot(bucketName, ""));
  const std::string dir = fspath::Join({root_, rel});
  Result<fsbeneath::Root> root = OpenRoot(/*make=*/true);
  Status st = root.ok() ? root->OpenDir(rel, /*create=*/true).status() : root.status();
  if (!st.ok() && !Refusal(st)) {
    return IOError(fmt::format("failed to create directory '{}': {}", dir, st.message()));
  }
  return st;
}

Status FSImpl::Walk(const std::string& bucket, const std::string& prefix,
                    const std::function<Visit(const fswalk::Entry&)>& visit,
                    bool chunk_layout) const {
  VESK_ASSIGN_OR_RETURN(std::string rel, RelInRoot(bucket, fspath::DirPart(prefix)));
  // A root or start that is not there (yet) holds nothing.
  Result<fsbeneath::Root> root = OpenRoot(/*make=*/false);
  if (!root.ok()) return Status::OK();
  Result<fsbeneath::Fd> parent = root->OpenDir(fspath::DirPart(rel), /*create=*/false);
  if (!parent.ok()) return Refusal(parent.status()) ? parent.status() : Status::OK();
  const std::string start = fspath::Join({root_, rel});
  fswalk::WalkAt(parent->get(), Base(rel), start, visit,
                 chunk_layout ? fswalk::ChunkPrefixPrune(start, prefix) : nullptr);
  return Status::OK();
}

Status FSImpl::ListNames(const std::string& bucket, const std::string& prefix,
                         const std::function<Visit(const std::string&)>& visit) {
  VESK_ASSIGN_OR_RETURN(std::string rel, RelInRoot(bucket, fspath::DirPart(prefix)));
  // Every path is the walk's start (as Walk makes it) and what lies below.
  // When the start ends with the prefix's directory part, as it does unless
  // cleaning changed it, a path that goes on with the prefix's last "/"
  // element right after the start holds the prefix: a listing of a window
  // then needs no search along each of its long paths.
  const std::string start = fspath::Join({root_, rel});
  const size_t cut = prefix.rfind('/');
  const std::string_view dir =
      cut == std::string::npos ? std::string_view() : std::string_view(prefix).substr(0, cut);
  const std::string tail = cut == std::string::npos ? "/" + prefix : prefix.substr(cut);
  const bool start_ends_with_dir = std::string_view(start).ends_with(dir);
  const auto holds_prefix = [&](const std::string& path) {
    if (start_ends_with_dir && path.size() >= start.size() + tail.size() &&
        path.compare(start.size(), tail.size(), tail) == 0) {
      return true;
    }
    return path.find(prefix) != std::string::npos;
  };
  return Walk(
      bucket, prefix,
      [&](const fswalk::Entry& e) {
        if (e.type != fswalk::EntryType::kFile) return Visit::kContinue;
        if (!holds_prefix(e.path)) return Visit::kContinue;
        return visit(e.path);
      },
      /*chunk_layout=*/true);
}

Result<Names> FSImpl::ListChunks(const Filter& f, int maxItems) {
  VESK_RETURN_IF_ERROR(CheckNames(f));
  return WalkChunks(f, maxItems, *this);
}

Result<Names> FSImpl::DeleteChunks(const Filter& f) {
  VESK_ASSIGN_OR_RETURN(Names listed, ListChunks(f, 1000));
  VESK_ASSIGN_OR_RETURN(Names kept, ChunksUpTo(listed, f.TimeTo));
  Names deleted;
  deleted.reserve(1000);
  if (kept.empty()) return deleted;
  VESK_ASSIGN_OR_RETURN(fsbeneath::Root root, OpenRoot(/*make=*/false));
  // The listing's paths are the root as given joined with names below it.
  const std::string clean_root = fspath::Clean(root_);
  const size_t skip = clean_root == "." ? 0 : clean_root == "/" ? 1 : clean_root.size() + 1;
  for (auto& path : kept) {
    // A file that stays is not reported as deleted; the caller learns of it
    // from the diagnostics and meets it again in its next call.
    if (auto refusal = RemoveKey(root, path.substr(std::min(skip, path.size())), path, path)) {
      Report(diagnostics_, RefusalLine(*refusal));
      continue;
    }
    deleted.push_back(std::move(path));
  }
  return deleted;
}

std::optional<KeyRefusal> FSImpl::RemoveKey(const fsbeneath::Root& root, const std::string& rel,
                                            const std::string& key, const std::string& path) const {
  Result<fsbeneath::Fd> dir = root.OpenDir(fspath::DirPart(rel), /*create=*/false);
  if (!dir.ok()) {
    if (Missing(dir.status())) return std::nullopt;
    return KeyRefusal{key, "", dir.status().message()};
  }
  return RemoveOneAt(dir->get(), Base(rel), key, path);
}

Result<Download> FSImpl::DownloadChunk(const std::string& bucketName,
                                       const std::string& chunkName) {
  VESK_ASSIGN_OR_RETURN(std::string rel, RelInRoot(bucketName, chunkName));
  const std::string path = fspath::Join({root_, rel});
  Result<fsbeneath::Root> root = OpenRoot(/*make=*/false);
  if (!root.ok()) return ErrnoStatus("stat " + path, ENOENT);
  // Opened without waiting, so that a FIFO or device put in the tree cannot
  // hold the caller; only regular files are handed out.
  VESK_ASSIGN_OR_RETURN(fsbeneath::Fd fd,
                        root->OpenEntry(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, "stat"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoStatus("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return ErrnoStatus("read " + path, EISDIR);
  if (!S_ISREG(st.st_mode)) return InvalidArgument("read " + path + ": not a regular file");
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return ErrnoStatus("open " + path, errno);
  Download d;
  d.size = st.st_size;
  d.stream = std::make_unique<FileReadStream>(fd.Release(), st.st_size);
  return d;
}

Result<Names> FSImpl::ListBuckets(const std::string&) {
  fswalk::DirEntries entries;
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open " + root_, errno);
  const fsbeneath::Fd dir(fd);
  if (int err = fswalk::ReadDirSorted(fd, entries); err != 0) {
    return ErrnoStatus("open " + root_, err);
  }
  Names out;
  for (const auto& e : entries) {
    if (fswalk::TypeAt(fd, e.name.data(), e.type) == fswalk::EntryType::kDir) {
      out.emplace_back(e.name);
    }
  }
  return out;
}

Result<Names> FSImpl::ListObjects(const std::string& bucket, const std::string& prefix,
                                  int64_t from, int64_t to) {
  VESK_RETURN_IF_ERROR(CheckNames(bucket, prefix));
  Names out;
  out.reserve(1024);
  const auto keep = [&](const fswalk::Entry& e) {
    if (e.path.find(prefix) == std::string::npos) return Visit::kContinue;
    struct stat st {};
    if (::fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Visit::kContinue;
    if (CheckFileTime(
            from, to,
            Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)))) {
      out.push_back(e.path);
    }
    return Visit::kContinue;
  };
  VESK_RETURN_IF_ERROR(Walk(bucket, prefix, keep, /*chunk_layout=*/false));
  return out;
}

Result<Names> FSImpl::MergeChunks(const std::string&, const std::string&, const std::string&,
                                  const std::string&) {
  return ErrNotImplemented();
}

Status FSImpl::Rm(const std::string& bucketName, std::vector<ChunkId>& chunks) {
  VESK_RETURN_IF_ERROR(CheckNames(bucketName, chunks));
  // A missing root holds nothing to remove.
  Result<fsbeneath::Root> root = OpenRoot(/*make=*/false);
  if (!root.ok() && !Missing(root.status())) return root.status();
  // A missing file counts as removed; a file that stays, or a name that
  // leads outside the root, fails the group and is named in its error.
  return RemoveInGroups(chunks, 1000, [&](const std::vector<ChunkId>& parts) {
    std::vector<KeyRefusal> refused;
    for (const ChunkId& part : parts) {
      Result<std::string> rel = RelInRoot(bucketName, part.ChunkName);
      if (!rel.ok()) {
        refused.push_back({part.ChunkName, "", rel.status().message()});
        continue;
      }
      if (!root.ok()) continue;
      if (auto r = RemoveKey(*root, *rel, part.ChunkName, fspath::Join({root_, *rel}))) {
        refused.push_back(std::move(*r));
      }
    }
    return RefusedDeletions(refused);
  });
}

Status FSImpl::Rmrf(const std::string& bucketName, const std::string& folder) {
  VESK_ASSIGN_OR_RETURN(std::string rel, RelInRoot(bucketName, folder));
  Result<fsbeneath::Root> root = OpenRoot(/*make=*/false);
  if (!root.ok()) return Missing(root.status()) ? Status::OK() : root.status();
  Result<fsbeneath::Fd> dir = root->OpenDir(fspath::DirPart(rel), /*create=*/false);
  if (!dir.ok()) return Missing(dir.status()) ? Status::OK() : dir.status();
  // Entries are named by their keys in the bucket.
  std::vector<KeyRefusal> refused;
  RemoveTree(dir->get(), Base(rel), fspath::Join({root_, rel}), fspath::Join({folder}), refused);
  return RefusedDeletions(refused);
}

namespace {

// Gives the unnamed file fd the name `name` in dir, replacing what is there
// (a link there is replaced itself, never written through).
Status Publish(int fd, int dir, const std::string& name, const std::string& path) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return Status::OK();
  }
  if (errno != EEXIST) return ErrnoStatus("link " + path, errno);
  const std::string tmp = fmt::format("{}.upload-{}", name, RandomInt63());
  if (::linkat(AT_FDCWD, proc.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return ErrnoStatus(fmt::format("link {}.upload", path), errno);
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return ErrnoStatus("rename " + path, err);
  }
  return Status::OK();
}

}  // namespace

Status FSImpl::UploadChunk(ChunkId& chunkId, ReadStream& r) {
  VESK_RETURN_IF_ERROR(CheckNames(chunkId));
  VESK_ASSIGN_OR_RETURN(std::string rel, RelInRoot(chunkId.BucketName, CreateChunkPath(chunkId)));
  const std::string path = fspath::Join({root_, rel});
  const std::string dir_rel(fspath::DirPart(rel));
  const std::string name = Base(rel);
  // The directory is usually there already (chunks of one hour share it):
  // it is made only when opening says it is missing.
  Result<fsbeneath::Root> root = OpenRoot(/*make=*/true);
  Result<fsbeneath::Fd> dir =
      root.ok() ? root->OpenDir(dir_rel, /*create=*/true) : Result<fsbeneath::Fd>(root.status());
  if (!dir.ok()) {
    if (Refusal(dir.status())) return Refused(rel);
    return IOError(fmt::format("failed to create directory '{}': {}",
                               fspath::Join({root_, dir_rel}), dir.status().message()));
  }
  // The data goes into an unnamed file of the target directory that gets its
  // name only once complete: a failed upload leaves neither a partial chunk
  // nor a damaged earlier copy. Filesystems without unnamed files get the
  // file written in place, removed again on failure.
  int fd = ::openat(dir->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    const int flags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    fd = ::openat(dir->get(), name.c_str(), flags, 0666);
    // A link in the way is replaced, as the unnamed file's rename would.
    if (fd < 0 && errno == ELOOP && ::unlinkat(dir->get(), name.c_str(), 0) == 0) {
      fd = ::openat(dir->get(), name.c_str(), flags, 0666);
    }
    if (fd < 0) return ErrnoStatus("open " + path, errno);
  }
  Status result = CopyToFd(r, fd, 65536, path);
  if (result.ok() && unnamed) result = Publish(fd, dir->get(), name, path);
  ::close(fd);
  if (!result.ok() && !unnamed) ::unlinkat(dir->get(), name.c_str(), 0);
  return result;
}

StoreCapabilities FSImpl::Capabilities() const {
  StoreCapabilities c;
  c.bad_chunk_name = BadChunkName::kFail;
  c.mask_listing = false;
  c.rmrf_needs_folder = false;
  c.missing_bucket_fails = false;
  c.listing_root = root_;
  return c;
}

}  // namespace vesk
