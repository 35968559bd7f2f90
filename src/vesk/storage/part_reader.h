#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vesk/base/status.h"
#include "vesk/io/stream.h"

namespace vesk {

// Cuts a stream of unknown length into parts of part_size bytes (the last
// one shorter) for stores that must state each request's length up front
// (S3-style multipart uploads, Azure's Put Block). One part is held in
// memory at a time, plus one byte read ahead so that the last part is known
// as such before it is sent. Not safe for concurrent use.
class PartReader {
 public:
  PartReader(ReadStream& r, size_t part_size) : r_(r), part_size_(part_size) {}

  // Reads the next part into memory. After it, part() holds its bytes
  // (empty only for an empty stream's one part) and last() tells whether
  // the stream ended with it. Calling it again after the last part is an
  // error.
  Status Next();
  bool last() const { return last_; }
  const std::string& part() const { return part_; }
  // Bytes read into parts so far, the current one included.
  int64_t total() const { return total_; }
  // The current part as a stream that can rewind (for a retried request);
  // valid until the next call of Next.
  ReadStream& stream();

 private:
  ReadStream& r_;
  const size_t part_size_;
  std::string part_;
  std::optional<char> ahead_;
  bool last_ = false;
  bool started_ = false;
  int64_t total_ = 0;
  std::optional<ViewReadStream> stream_;
};

}  // namespace vesk
