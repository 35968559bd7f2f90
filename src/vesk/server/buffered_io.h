#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "vesk/base/status.h"
#include "vesk/io/stream.h"

namespace vesk::server {

// Where written bytes go: Write hands over all n bytes or fails.
class WriteSink {
 public:
  virtual ~WriteSink() = default;
  virtual Status Write(const char* data, size_t n) = 0;
};

// Reads from a file descriptor it does not own (standard input, a socket).
class FdReader final : public ReadStream {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Writes to a file descriptor it does not own. On sockets a closed peer
// gives an error instead of SIGPIPE.
class FdWriter final : public WriteSink {
 public:
  explicit FdWriter(int fd);
  Status Write(const char* data, size_t n) override;

 private:
  int fd_;
  bool is_socket_;
};

// A buffered reader over a stream with the semantics of Go's bufio.Reader,
// which the command protocol was designed around: lines longer than the
// buffer are reported as truncated, and large reads bypass the buffer.
// Not safe for concurrent use.
class BufferedReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedReader(ReadStream& src, size_t size = kDefaultSize);

  struct Line {
    std::string_view text;  // without "\n" or "\r\n"; valid until the next call
    bool truncated;         // the line did not fit the buffer; text is its start
  };
  // The next line. A last line without "\n" is returned as is. nullopt when
  // the input ends before any byte of a line.
  Result<std::optional<Line>> ReadLine();

  // Up to n bytes; 0 only at the end of the input (or for n == 0).
  Result<size_t> Read(char* buf, size_t n);
  // Exactly n bytes. The input ending first gives "EOF" when nothing was
  // read and "unexpected EOF" otherwise.
  Status ReadFull(char* buf, size_t n);
  // Skips up to n bytes; returns how many were skipped. Fewer than n means
  // the input ended or failed (*error says which).
  size_t Discard(size_t n, Status* error);

 private:
  size_t Buffered() const { return end_ - start_; }
  // Moves buffered bytes to the front and reads once into the free room.
  // Returns false at end of input or on an error (kept in error_).
  bool Fill();

  ReadStream& src_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  Status error_;
};

// A buffered writer with the semantics of Go's bufio.Writer: writes larger
// than the free room go straight to the sink once the buffer is empty, and
// the first error sticks to every later call. Not safe for concurrent use.
// A download's answer leaves topped up with data to the buffer's size and
// the rest in a second send, on purpose: one writev of both halved download
// throughput over loopback TCP.
class BufferedWriter {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedWriter(WriteSink& sink, size_t size = kDefaultSize);

  Status Write(std::string_view data) { return Write(data.data(), data.size()); }
  Status Write(const char* data, size_t n);
  Status Flush();

 private:
  WriteSink& sink_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t used_ = 0;
  Status error_;
};

}  // namespace vesk::server
