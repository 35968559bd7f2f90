/*
 * Moves bytes between file descriptors and the command loop, with raw reads and writes below and
 * buffers on top. BufferedReader pulls from a ReadStream through Fill, and ReadLine, Read and
 * Discard consume the same window from start_ to end_, so lines and raw payload can alternate on
 * one connection. BufferedWriter collects small writes until the buffer is full or Flush is
 * called. Both buffers keep their first error.
 */
#include "vesk/server/buffered_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::server {

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return ErrnoStatus("read", errno);
  }
}

// The deadline is fixed once per request, so a client sending one byte at a time does not extend
// it.
void TimedFdReader::RequestStarted() {
  phase_ = Phase::kRequest;
  deadline_ = Clock::now() + limits_.request;
}

Result<size_t> TimedFdReader::Read(char* buf, size_t n) {
  for (;;) {
    std::chrono::milliseconds wait{-1};
    if (phase_ == Phase::kRequest) {
      // Rounded up, since truncating a remaining 0.4 ms to 0 would report the limit before the
      // deadline has passed.
      wait = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (wait.count() <= 0) {
        return IOError(fmt::format("read: request not complete {} s after its first byte",
                                   limits_.request.count() / 1000.0));
      }
    } else if (phase_ == Phase::kData) {
      // Each read gets the full stall limit again, so a payload may take any total time. The idle
      // phase keeps -1 and goes directly to the blocking read.
      wait = limits_.stall;
    }
    if (wait.count() >= 0) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ErrnoStatus("poll", errno);
      if (r == 0 && phase_ == Phase::kData) {
        return IOError(fmt::format("read: no data for {} s in the middle of a payload",
                                   wait.count() / 1000.0));
      }
      if (r == 0) continue;  // the deadline check above reports it
    }
    const ssize_t got = ::read(fd_, buf, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return ErrnoStatus("read", errno);
    // The first byte of a request starts its clock.
    if (got > 0 && phase_ == Phase::kIdle) RequestStarted();
    return static_cast<size_t>(got);
  }
}

FdWriter::FdWriter(int fd) : fd_(fd) {
  struct stat st {};
  // send works only on sockets, so Write needs to know the kind; a failed fstat counts as no
  // socket.
  is_socket_ = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

Status FdWriter::Write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = is_socket_ ? ::send(fd_, data, n, MSG_NOSIGNAL) : ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The socket's send timeout passed without the client taking data.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrnoStatus("write", ETIMEDOUT);
      return ErrnoStatus("write", errno);
    }
    // The kernel may take only part of the data; the loop goes on with the rest.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Status::OK();
}

BufferedReader::BufferedReader(ReadStream& src, size_t size)
    : src_(src), buf_(new char[size]), size_(size) {}

bool BufferedReader::Fill() {
  if (eof_ || !error_.ok()) return false;
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, Buffered());
    end_ -= start_;
    start_ = 0;
  }
  // Callers come here only with free room in the buffer. A read of zero bytes would be taken for
  // the end of input.
  Result<size_t> n = src_.Read(buf_.get() + end_, size_ - end_);
  if (!n.ok()) {
    error_ = n.status();
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

Result<std::optional<BufferedReader::Line>> BufferedReader::ReadLine() {
  size_t scanned = 0;  // bytes already known to hold no '\n'
  for (;;) {
    // Taken anew each round because Fill may move the bytes; scanned counts from start_, so it
    // stays right after the move.
    const char* base = buf_.get() + start_;
    if (const void* nl = std::memchr(base + scanned, '\n', Buffered() - scanned)) {
      const size_t len = static_cast<const char*>(nl) - base;
      start_ += len + 1;
      // For "41\r\n" len is 3 and text_len 2, while start_ moves on by 4.
      const size_t text_len = len > 0 && base[len - 1] == '\r' ? len - 1 : len;
      return std::optional<Line>(Line{std::string_view(base, text_len), false});
    }
    scanned = Buffered();
    if (Buffered() == size_) {
      // Full without a line end. A final '\r' stays behind, as it may be the
      // first half of "\r\n".
      size_t len = Buffered();
      if (base[len - 1] == '\r') --len;
      start_ += len;
      return std::optional<Line>(Line{std::string_view(base, len), true});
    }
    if (!Fill()) {
      if (Buffered() > 0) {
        // The leftover bytes go out as a line first; an error held in error_ is returned by the
        // next call.
        const size_t len = Buffered();
        start_ = end_;
        return std::optional<Line>(Line{std::string_view(buf_.get() + end_ - len, len), false});
      }
      if (!error_.ok()) return error_;
      return std::optional<Line>();
    }
  }
}

Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // Buffered bytes are handed out before a held error or the end of input is reported.
  if (Buffered() == 0) {
    if (!error_.ok()) return error_;
    if (eof_) return size_t{0};
    if (n >= size_) {
      // Large reads go straight into the caller's buffer.
      Result<size_t> r = src_.Read(buf, n);
      if (!r.ok()) {
        error_ = r.status();
        return error_;
      }
      if (*r == 0) eof_ = true;
      return r;
    }
    start_ = end_ = 0;
    if (!Fill()) return error_.ok() ? Result<size_t>(size_t{0}) : Result<size_t>(error_);
  }
  const size_t k = std::min(n, Buffered());
  std::memcpy(buf, buf_.get() + start_, k);
  start_ += k;
  return k;
}

// Read may return fewer bytes than asked, hence the loop. With n == 0 nothing is read and the
// result is OK.
Status BufferedReader::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = Read(buf + got, n - got);
    if (!r.ok()) return r.status();
    if (*r == 0) return IOError(got == 0 ? "EOF" : "unexpected EOF");
    got += *r;
  }
  return Status::OK();
}

// Sets *error only when it skips fewer than n bytes.
size_t BufferedReader::Discard(size_t n, Status* error) {
  size_t skipped = 0;
  for (;;) {
    const size_t k = std::min(n - skipped, Buffered());
    start_ += k;
    skipped += k;
    if (skipped == n) return skipped;
    if (!Fill()) {
      *error = error_.ok() ? IOError("EOF") : error_;
      return skipped;
    }
  }
}

BufferedWriter::BufferedWriter(WriteSink& sink, size_t size)
    : sink_(sink), buf_(new char[size]), size_(size) {}

Status BufferedWriter::Write(const char* data, size_t n) {
  while (n > 0 && error_.ok()) {
    if (used_ == 0 && n >= size_) {
      // Nothing buffered and more than the buffer holds: no copy.
      error_ = sink_.Write(data, n);
      return error_;
    }
    // With a size of 4096, 100 bytes used and 10000 to write, 3996 are copied and flushed, then
    // the other 6004 go straight to the sink.
    const size_t k = std::min(n, size_ - used_);
    std::memcpy(buf_.get() + used_, data, k);
    used_ += k;
    data += k;
    n -= k;
    if (used_ == size_) (void)Flush();  // a failure sticks in error_ and ends the loop
  }
  return error_;
}

Status BufferedWriter::Flush() {
  if (!error_.ok()) return error_;
  if (used_ == 0) return Status::OK();
  error_ = sink_.Write(buf_.get(), used_);
  // After a failure used_ keeps its value, but the held error stops later calls from sending those
  // bytes again.
  if (error_.ok()) used_ = 0;
  return error_;
}

}  // namespace vesk::server
