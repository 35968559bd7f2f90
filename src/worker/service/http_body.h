#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::worker {

// Turns a request body as sent (identity, gzip, deflate or br) into its
// decoded bytes, refusing as soon as the decoded size passes the cap: a few
// KiB of gzip can inflate to gigabytes. Every member of a gzip body is
// decoded; any other byte after the end of a compressed stream fails it.
class BodyDecoder {
 public:
  explicit BodyDecoder(size_t cap);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // The Content-Encoding, lower case ("" and "identity" for none); false for
  // an encoding this decoder does not know.
  bool Start(std::string_view encoding);
  // Decodes the next bytes as sent; false once the body is too large or is
  // not valid in its encoding.
  bool Add(std::string_view raw);
  // The body is complete; false when the compressed stream was cut short.
  bool Finish();
  bool too_large() const { return too_large_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Codec;
  bool Grow(size_t n);
  void Room(size_t n);
  bool AddZlib(std::string_view raw);

  size_t cap_;
  std::string out_;
  std::unique_ptr<Codec> codec_;
  bool failed_ = false;
  bool too_large_ = false;
};

}  // namespace vesk::worker
