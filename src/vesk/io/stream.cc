/*
 * Implements byte streams over files and memory, and the loops that drain a stream into a
 * descriptor or a string. A FileReadStream keeps its position in the descriptor itself, so whoever
 * reads or copies from that descriptor moves the stream too; CopyToFd relies on this when it
 * changes from kernel copying to buffered copying midway.
 */
#include "vesk/io/stream.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

Result<std::unique_ptr<FileReadStream>> FileReadStream::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open " + path, errno);
  struct stat st {};
  // Stays -1 for pipes, devices and a failed fstat, which Length reports as unknown; the file
  // still opens.
  int64_t size = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
  return std::make_unique<FileReadStream>(fd, size);
}

FileReadStream::~FileReadStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReadStream::Read(char* buf, size_t n) {
  if (fd_ < 0) return IOError("read: file already closed");
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return ErrnoStatus("read", errno);
  }
}

Status FileReadStream::Close() {
  if (fd_ < 0) return Status::OK();
  int rc = ::close(fd_);
  // Cleared even when close fails, so that neither a second Close nor the destructor closes a
  // number that may by then belong to another file.
  fd_ = -1;
  return rc == 0 ? Status::OK() : ErrnoStatus("close", errno);
}

std::optional<int64_t> FileReadStream::Length() const {
  if (size_ < 0) return std::nullopt;
  return size_;
}

Status FileReadStream::Rewind() {
  if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
    return Status(StatusCode::kNotImplemented, "stream cannot be rewound");
  }
  return Status::OK();
}

Result<size_t> ViewReadStream::Read(char* buf, size_t n) {
  // pos_ never passes the view's size, so the subtraction cannot wrap; at the end k is 0, which
  // signals end of data.
  size_t k = std::min(n, view_.size() - pos_);
  std::memcpy(buf, view_.data() + pos_, k);
  pos_ += k;
  return k;
}

namespace {

Status WriteAll(int fd, const char* p, size_t n, const std::string& fd_name) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write " + fd_name, errno);
    }
    // A write may take only part: if 4 of 10 bytes went out, the next round sends the other 6.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Status::OK();
}

}  // namespace

Status CopyToFd(ReadStream& r, int fd, size_t buffer_size, const std::string& fd_name) {
  if (const int src = r.FileDescriptor(); src >= 0) {
    for (;;) {
      // Null offsets make the kernel use and advance both descriptors' own positions, so each
      // round continues where the last one ended, as does the buffered loop after a break.
      ssize_t n = ::copy_file_range(src, nullptr, fd, nullptr, 1 << 30, 0);
      if (n == 0) return Status::OK();
      if (n > 0) continue;
      if (errno == EINTR) continue;
      // Not offered between these two files: copy through the buffer from
      // where the kernel stopped.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF) {
        break;
      }
      return ErrnoStatus("write " + fd_name, errno);
    }
  }
  std::unique_ptr<char[]> buf(new char[buffer_size]);
  for (;;) {
    VESK_ASSIGN_OR_RETURN(size_t n, r.Read(buf.get(), buffer_size));
    if (n == 0) return Status::OK();
    VESK_RETURN_IF_ERROR(WriteAll(fd, buf.get(), n, fd_name));
  }
}

Result<std::string> ReadAll(ReadStream& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    VESK_ASSIGN_OR_RETURN(size_t n, r.Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace vesk
