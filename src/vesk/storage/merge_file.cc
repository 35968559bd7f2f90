/*
 * Keeps a temporary file from exclusive creation to removal; each write carries its own offset, so
 * none depends on a shared file position.
 */
#include "vesk/storage/merge_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "vesk/chunk/keys.h"

namespace vesk {

Result<std::unique_ptr<MergeFile>> MergeFile::Create() {
  for (int attempt = 0;; ++attempt) {
    std::string path = CreateTmpFile("/tmp");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<MergeFile>(new MergeFile(std::move(path), fd));
    // Only a taken name earns another try with a new one; attempts 0 to 10 make eleven opens at
    // most.
    if (errno != EEXIST || attempt >= 10) return ErrnoStatus("open " + path, errno);
  }
}

MergeFile::~MergeFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

Status MergeFile::WriteAt(const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write " + path_, errno);
    }
    // pwrite may store less than asked: 10 bytes for offset 100 with 4 written leave 6 for offset
    // 104.
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return Status::OK();
}

}  // namespace vesk
