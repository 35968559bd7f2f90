#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "vesk/base/status.h"

// Names resolved below a directory in the same step as they are opened.
// Checking a path and then opening it by name leaves a window in which a
// symbolic link on the way can be swapped for one that leads elsewhere; so
// every lookup here starts from a descriptor of the root and never lets the
// kernel follow a link that it has not been shown to stay below the root.
// Where the kernel offers openat2(2), RESOLVE_BENEATH does that in one call;
// a name it refuses (an absolute link, which it never follows) and kernels
// without it take a walk one component at a time with O_NOFOLLOW, each link
// read and checked before its target is looked up, again relative to
// descriptors already open.
namespace vesk::fsbeneath {

// Whether lookups try openat2 first (the default where the kernel has it).
// Off, every lookup takes the component walk: tests hold the walk to the
// same cases that way.
void UseOpenat2(bool on);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// An open root directory. Names given to it are relative, cleaned and free
// of ".." (the caller refuses those lexically); symbolic links met on the
// way are followed while their targets stay below the root, absolute ones
// included. Errors: kInvalidArgument "path '<name>' leads outside the
// storage root" for a link that leads out, else the system's error named
// after `shown` (the root as given, joined with the name), kNotFound when
// a component is missing or no directory. Safe for concurrent use.
class Root {
 public:
  // Opens `path`, the root as configured (links in it are the
  // administrator's and are followed). The error is the system's.
  static Result<Root> Open(const std::string& path);

  // The directory `rel` ("" is the root), opened O_PATH. With `create`,
  // missing directories are made (0755), a failure named "mkdir <dir>".
  Result<Fd> OpenDir(std::string_view rel, bool create) const;
  // The entry `rel` opened with `flags` (open(2) flags; O_CREAT is not
  // allowed), failures named "<op> <path>". A link as its last component
  // is followed like the others.
  Result<Fd> OpenEntry(std::string_view rel, int flags, std::string_view op) const;

  // The root as configured, for messages.
  const std::string& shown() const { return shown_; }

 private:
  Root(Fd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}

  // The manual walk for OpenDir and OpenEntry: `flags` < 0 opens a
  // directory (made when `create`), otherwise the last component with flags.
  Result<Fd> Walk(std::string_view rel, bool create, int flags, std::string_view op) const;

  Fd fd_;
  std::string shown_;
};

}  // namespace vesk::fsbeneath
