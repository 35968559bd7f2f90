#include "vesk/backends/fs/beneath.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vesk/backends/fs/paths.h"

namespace vesk::fsbeneath {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// The system's error; a component that is no directory means, as a missing
// one does, that nothing of that name is there.
Status SysError(std::string_view context, int err) {
  Status st = ErrnoStatus(context, err);
  if (err == ENOTDIR) return Status(StatusCode::kNotFound, st.message());
  return st;
}

Status Refused(std::string_view rel) {
  return InvalidArgument(fmt::format("path '{}' leads outside the storage root", rel));
}

// Off once the kernel (or a seccomp filter) has said it has no openat2.
std::atomic<bool> use_openat2{true};

// openat2 with RESOLVE_BENEATH; -1 with errno set on failure.
int OpenBeneath(int dir, const std::string& rel, int flags) {
  if (!use_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == E2BIG)) {
    use_openat2.store(false, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return static_cast<int>(fd);
}

// Failures of openat2 after which the walk one component at a time decides:
// EXDEV for an absolute link (which RESOLVE_BENEATH never follows) or an
// escape, EAGAIN for a race the kernel would not rule out, and the kernel
// or a filter not offering the call.
bool WalkInstead(int err) {
  return err == EXDEV || err == EAGAIN || err == ENOSYS || err == EPERM || err == EINVAL ||
         err == ELOOP;
}

std::deque<std::string> Split(std::string_view path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// realpath(3) of path where it exists, the rest (nothing of which exists)
// appended; a dangling link is followed to its target the same way.
Result<std::string> ResolveExisting(const std::string& path, int links_followed = 0) {
  std::string probe = path;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(probe.c_str(), buf) != nullptr) return fspath::Join({buf, rest});
    const int err = errno;
    if ((err != ENOENT && err != ENOTDIR) || probe == "/") {
      return ErrnoStatus("realpath " + probe, err);
    }
    struct stat st {};
    if (::lstat(probe.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (links_followed >= kMaxLinks) return ErrnoStatus("realpath " + path, ELOOP);
      const ssize_t n = ::readlink(probe.c_str(), buf, sizeof buf - 1);
      if (n < 0) return ErrnoStatus("readlink " + probe, errno);
      const std::string_view target(buf, static_cast<size_t>(n));
      return ResolveExisting(target.substr(0, 1) == "/"
                                 ? fspath::Join({target, rest})
                                 : fspath::Join({fspath::DirPart(probe), target, rest}),
                             links_followed + 1);
    }
    const auto pos = probe.rfind('/');
    rest = fspath::Join({std::string_view(probe).substr(pos + 1), rest});
    probe.resize(pos == 0 ? 1 : pos);
  }
}

// The path the kernel has for the open directory fd (realpath where /proc
// is not mounted).
Result<std::string> RealPathOf(int fd, const std::string& path) {
  char buf[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf - 1);
  if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<size_t>(n));
  if (::realpath(path.c_str(), buf) != nullptr) return std::string(buf);
  return ErrnoStatus("realpath " + path, errno);
}

bool IsBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

Result<std::string> ReadLinkAt(int dir, const char* name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
  if (n < 0) return ErrnoStatus("readlink", errno);
  if (static_cast<size_t>(n) == sizeof buf) return ErrnoStatus("readlink", ENAMETOOLONG);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void UseOpenat2(bool on) { use_openat2.store(on, std::memory_order_relaxed); }

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Result<Root> Root::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + path, errno);
  return Root(Fd(fd), path);
}

Result<Fd> Root::OpenDir(std::string_view rel, bool create) const {
  if (rel.empty()) {
    const int fd = ::openat(fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysError("open " + shown_, errno);
    return Fd(fd);
  }
  const int fd = OpenBeneath(fd_.get(), std::string(rel), O_PATH | O_DIRECTORY);
  if (fd >= 0) return Fd(fd);
  const int err = errno;
  // A directory to make, or a file where one must go, is the walk's to name.
  if (WalkInstead(err) || (create && (err == ENOENT || err == ENOTDIR))) {
    return Walk(rel, create, -1, "open");
  }
  return SysError("open " + fspath::Join({shown_, rel}), err);
}

Result<Fd> Root::OpenEntry(std::string_view rel, int flags, std::string_view op) const {
  const int fd = OpenBeneath(fd_.get(), std::string(rel), flags);
  if (fd >= 0) return Fd(fd);
  const int err = errno;
  if (WalkInstead(err)) return Walk(rel, false, flags, op);
  return SysError(fmt::format("{} {}", op, fspath::Join({shown_, rel})), err);
}

Result<Fd> Root::Walk(std::string_view rel, bool create, int flags, std::string_view op) const {
  const std::string shown_rel = fspath::Join({shown_, rel});
  const auto fail = [&](int err) { return SysError(fmt::format("{} {}", op, shown_rel), err); };
  std::deque<std::string> todo = Split(rel);
  std::vector<Fd> dirs;  // the directories entered below the root, innermost last
  std::string at;        // where the walk stands below the root, for messages
  int links = 0;
  const auto cur = [&] { return dirs.empty() ? fd_.get() : dirs.back().get(); };

  // Goes on from the absolute path `target` if it leads below the root
  // (or to the root itself), else refuses it.
  const auto reenter = [&](const std::string& target) -> Status {
    VESK_ASSIGN_OR_RETURN(const std::string real_root, RealPathOf(fd_.get(), shown_));
    VESK_ASSIGN_OR_RETURN(const std::string real, ResolveExisting(target));
    if (real != real_root && !IsBelow(real, real_root)) return Refused(rel);
    const std::string below =
        real == real_root ? "" : real.substr(real_root == "/" ? 1 : real_root.size() + 1);
    dirs.clear();
    at.clear();
    std::deque<std::string> more = Split(below);
    todo.insert(todo.begin(), more.begin(), more.end());
    return Status::OK();
  };
  // Continues with the link `target` in place of the component that held it.
  const auto follow = [&](const std::string& target) -> Status {
    if (++links > kMaxLinks) return fail(ELOOP);
    if (target.empty()) return fail(ENOENT);
    if (target[0] == '/') return reenter(target);
    std::deque<std::string> more = Split(target);
    todo.insert(todo.begin(), more.begin(), more.end());
    return Status::OK();
  };

  while (!todo.empty()) {
    std::string comp = std::move(todo.front());
    todo.pop_front();
    if (comp == ".") continue;
    if (comp == "..") {
      if (dirs.empty()) {
        // Above the root: fine only if the rest leads back below it.
        std::string up = "/..";
        for (const std::string& c : todo) up += "/" + c;
        todo.clear();
        VESK_ASSIGN_OR_RETURN(const std::string real_root, RealPathOf(fd_.get(), shown_));
        VESK_RETURN_IF_ERROR(reenter(fspath::Clean(real_root + up)));
        continue;
      }
      dirs.pop_back();
      at = std::string(fspath::DirPart(at));
      continue;
    }
    if (todo.empty() && flags >= 0) {
      // The entry itself: opened without following a link, which is read
      // and followed by this walk instead.
      const int fd = ::openat(cur(), comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return Fd(fd);
      const int err = errno;
      if (err != ELOOP) return fail(err);
      Result<std::string> target = ReadLinkAt(cur(), comp.c_str());
      if (!target.ok()) return fail(ELOOP);
      VESK_RETURN_IF_ERROR(follow(*target));
      continue;
    }
    const auto mkdir_failed = [&](int err) {
      return ErrnoStatus("mkdir " + fspath::Join({shown_, at, comp}), err);
    };
    int fd = ::openat(cur(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (err == ENOENT && create) {
      if (::mkdirat(cur(), comp.c_str(), 0755) != 0 && errno != EEXIST) return mkdir_failed(errno);
      fd = ::openat(cur(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      err = fd < 0 ? errno : 0;
    }
    if (fd < 0) return create ? mkdir_failed(err) : fail(err);
    Fd entry(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(std::move(entry));
      at = fspath::Join({at, comp});
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // The link that was opened, not whatever the name holds by now.
      Result<std::string> target = ReadLinkAt(fd, "");
      if (!target.ok()) return fail(EIO);
      VESK_RETURN_IF_ERROR(follow(*target));
      continue;
    }
    return create ? mkdir_failed(ENOTDIR) : fail(ENOTDIR);
  }
  // The name ended on a directory ("a/.." and the like, or a link to one).
  const int fd = ::openat(cur(), ".", (flags < 0 ? O_PATH | O_DIRECTORY : flags) | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  return Fd(fd);
}

}  // namespace vesk::fsbeneath
