#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vesk/base/status.h"

namespace vesk {

// A merge group's local temporary file under /tmp, named by CreateTmpFile,
// closed and removed on every way out (destruction). Created exclusively
// and without following links: /tmp is shared, and the name comes from a
// generator that others could predict. Not safe for concurrent use, except
// WriteAt at disjoint offsets.
class MergeFile {
 public:
  static Result<std::unique_ptr<MergeFile>> Create();
  ~MergeFile();
  MergeFile(const MergeFile&) = delete;
  MergeFile& operator=(const MergeFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Writes all n bytes at offset.
  Status WriteAt(const char* data, size_t n, int64_t offset);

 private:
  MergeFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace vesk
