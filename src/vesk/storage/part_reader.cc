/*
 * Cuts a stream into parts by filling a buffer and then probing for one more byte, which opens the
 * next part.
 */
#include "vesk/storage/part_reader.h"

namespace vesk {

Status PartReader::Next() {
  if (started_ && last_) return InvalidArgument("read past the last part of a stream");
  started_ = true;
  stream_.reset();
  part_.resize(part_size_);
  size_t got = 0;
  if (ahead_) {
    part_[got++] = *ahead_;
    ahead_.reset();
  }
  bool ended = false;
  while (got < part_size_) {
    VESK_ASSIGN_OR_RETURN(size_t k, r_.Read(part_.data() + got, part_size_ - got));
    if (k == 0) {
      ended = true;
      break;
    }
    got += k;
  }
  part_.resize(got);
  total_ += static_cast<int64_t>(got);
  // With parts of 4, an 8-byte stream yields its fifth byte to the first probe; the second part is
  // that byte plus 3 more, and its empty probe marks it last, so no empty part follows.
  if (!ended) {
    // One byte ahead tells whether another part follows.
    char c;
    VESK_ASSIGN_OR_RETURN(size_t k, r_.Read(&c, 1));
    if (k == 1) ahead_ = c;
    ended = k == 0;
  }
  last_ = ended;
  return Status::OK();
}

ReadStream& PartReader::stream() {
  stream_.emplace(part_);
  return *stream_;
}

}  // namespace vesk
