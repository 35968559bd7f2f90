#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/base/status.h"

namespace vesk {

// A readable byte stream. Read returns the number of bytes placed in buf
// (at most n), 0 at end of data, or an error. Closing happens on destruction;
// Close reports a close error where one matters. Not safe for concurrent use.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Close() { return Status::OK(); }

  // Total length when known up front (files, downloads with a length).
  virtual std::optional<int64_t> Length() const { return std::nullopt; }
  // Start again from the first byte, for streams that can (files, memory):
  // lets a transport resend a body after a failed attempt.
  virtual Status Rewind() {
    return Status(StatusCode::kNotImplemented, "stream cannot be rewound");
  }
  // The underlying file descriptor, positioned at the stream's start, for
  // transports that can send a file without copying it; -1 otherwise.
  virtual int FileDescriptor() const { return -1; }
};

// A stream over a file opened read-only. Owns the descriptor.
class FileReadStream final : public ReadStream {
 public:
  // Opens path; the error text is the system's ("open <path>: ...").
  static Result<std::unique_ptr<FileReadStream>> Open(const std::string& path);
  // Takes ownership of an open descriptor; size < 0 means unknown.
  FileReadStream(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileReadStream() override;

  Result<size_t> Read(char* buf, size_t n) override;
  Status Close() override;
  std::optional<int64_t> Length() const override;
  Status Rewind() override;
  int FileDescriptor() const override { return fd_; }

 private:
  int fd_;
  int64_t size_;
};

// A stream over bytes that someone else holds (they must outlive it).
class ViewReadStream : public ReadStream {
 public:
  explicit ViewReadStream(std::string_view data) : view_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;
  std::optional<int64_t> Length() const override { return static_cast<int64_t>(view_.size()); }
  Status Rewind() override {
    pos_ = 0;
    return Status::OK();
  }

 protected:
  std::string_view view_;
  size_t pos_ = 0;
};

// A stream over bytes held in memory (tests, small bodies). Owns them.
class StringReadStream final : public ViewReadStream {
 public:
  explicit StringReadStream(std::string data) : ViewReadStream({}), data_(std::move(data)) {
    view_ = data_;
  }
  StringReadStream(const StringReadStream&) = delete;
  StringReadStream& operator=(const StringReadStream&) = delete;

 private:
  std::string data_;
};

// Copies r to its end into the file descriptor `fd` through a buffer of
// `buffer_size` bytes. When r is backed by a file the kernel copies the bytes
// (copy_file_range) without passing them through user space. `fd_name`
// names the target in error texts.
Status CopyToFd(ReadStream& r, int fd, size_t buffer_size, const std::string& fd_name);

// Reads the whole stream into a string (tests and small answers).
Result<std::string> ReadAll(ReadStream& r);

}  // namespace vesk
