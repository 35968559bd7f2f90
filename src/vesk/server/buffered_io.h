#pragma once

#include <chrono>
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

// Where the command loop stands in a request, for input that has time
// limits (a socket). Calls come from the loop's own thread.
class RequestPacing {
 public:
  virtual ~RequestPacing() = default;
  // Waiting for the next request: no limit until its first byte arrives.
  virtual void AwaitRequest() = 0;
  // A request has begun (its first bytes are already buffered).
  virtual void RequestStarted() = 0;
  // The request is read; what follows is payload, which may be long but
  // must keep moving.
  virtual void MovingData() = 0;
};

// The limits of one connection's input.
struct InputLimits {
  // A request (its size line and JSON) must be complete this long after
  // its first byte.
  std::chrono::milliseconds request{30000};
  // Payload bytes must keep arriving: no read may wait longer than this.
  std::chrono::milliseconds stall{30000};
};

// Reads from a socket it does not own, within the limits the loop's
// position calls for; a limit passed is a read error (and so ends the
// loop). A client idle between requests is never cut.
class TimedFdReader final : public ReadStream, public RequestPacing {
 public:
  TimedFdReader(int fd, InputLimits limits) : fd_(fd), limits_(limits) {}
  Result<size_t> Read(char* buf, size_t n) override;

  void AwaitRequest() override { phase_ = Phase::kIdle; }
  void RequestStarted() override;
  void MovingData() override { phase_ = Phase::kData; }

 private:
  enum class Phase { kIdle, kRequest, kData };
  using Clock = std::chrono::steady_clock;

  int fd_;
  InputLimits limits_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_;
};

// Writes to a file descriptor it does not own. On sockets a closed peer
// gives an error instead of SIGPIPE, and a send timeout set on the socket
// (a client that takes no data) an error naming it.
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
  // Bytes read from the source and not yet handed out.
  size_t Buffered() const { return end_ - start_; }

 private:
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
