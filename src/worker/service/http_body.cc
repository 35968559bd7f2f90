#include "worker/service/http_body.h"

#include <brotli/decode.h>
#include <zlib.h>

namespace vesk::worker {

namespace {
constexpr size_t kStep = 64 << 10;
}  // namespace

struct BodyDecoder::Codec {
  enum class Kind { kZlib, kBrotli } kind;
  z_stream z{};
  // Filled in by zlib as it reads a gzip header: done is 1 for a gzip
  // member, -1 for a zlib stream.
  gz_header header{};
  BrotliDecoderState* br = nullptr;
  bool ended = false;
  int members = 1;

  // br stays null for zlib, so only the library that was set up is torn down.
  ~Codec() {
    if (kind == Kind::kZlib) inflateEnd(&z);
    if (br != nullptr) BrotliDecoderDestroyInstance(br);
  }
};

BodyDecoder::BodyDecoder(size_t cap) : cap_(cap) {}
BodyDecoder::~BodyDecoder() = default;

bool BodyDecoder::Start(std::string_view encoding) {
  if (encoding.empty() || encoding == "identity") return true;
  if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") {
    codec_ = std::make_unique<Codec>();
    codec_->kind = Codec::Kind::kZlib;
    // 15 + 32: a zlib or a gzip header, told apart by the data.
    if (inflateInit2(&codec_->z, 15 + 32) != Z_OK) {
      codec_->kind = Codec::Kind::kBrotli;  // nothing to end
      return false;
    }
    // The first member's header tells gzip from zlib; later members are
    // gzip by then, and their headers are not asked for.
    inflateGetHeader(&codec_->z, &codec_->header);
    return true;
  }
  if (encoding == "br") {
    codec_ = std::make_unique<Codec>();
    codec_->kind = Codec::Kind::kBrotli;
    codec_->br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    return codec_->br != nullptr;
  }
  return false;
}

// Makes room for n more decoded bytes; false past the cap.
bool BodyDecoder::Grow(size_t n) {
  if (out_.size() + n > cap_ + 1) n = cap_ + 1 - out_.size();
  Room(n);
  out_.resize(out_.size() + n);
  return n > 0;
}

void BodyDecoder::Room(size_t n) {
  // A large body gets room for the cap at once: pages of it that are never
  // written cost no memory, and a doubling string would hold its old and
  // new buffer at once, up to twice the cap.
  if (out_.size() + n > out_.capacity() && out_.size() + n > kStep * 16) out_.reserve(cap_ + 1);
}

bool BodyDecoder::Add(std::string_view raw) {
  if (failed_) return false;
  if (!codec_) {
    if (out_.size() + raw.size() > cap_) {
      failed_ = too_large_ = true;
      return false;
    }
    Room(raw.size());
    out_.append(raw);
    return true;
  }
  if (raw.empty()) return true;
  if (codec_->kind == Codec::Kind::kZlib) return AddZlib(raw);
  if (codec_->ended) {
    // Bytes after the end of the stream: another reader might take them as
    // part of the body, or as the next request.
    failed_ = true;
    return false;
  }
  size_t avail_in = raw.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(raw.data());
  for (;;) {
    const size_t before = out_.size();
    if (!Grow(kStep)) {
      failed_ = too_large_ = true;
      return false;
    }
    size_t avail_out = out_.size() - before;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out_.data() + before);
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(codec_->br, &avail_in, &next_in,
                                                           &avail_out, &next_out, nullptr);
    out_.resize(out_.size() - avail_out);
    if (out_.size() > cap_) {
      failed_ = too_large_ = true;
      return false;
    }
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      codec_->ended = true;
      if (avail_in == 0) return true;
      failed_ = true;
      return false;
    }
    if (rc == BROTLI_DECODER_RESULT_ERROR) {
      failed_ = true;
      return false;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
  }
}

bool BodyDecoder::AddZlib(std::string_view raw) {
  z_stream& z = codec_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  bool output_full = false;
  while (z.avail_in > 0 || output_full) {
    if (codec_->ended) {
      if (z.avail_in == 0) break;
      // A gzip body may hold several members, read one after the other
      // (RFC 1952 2.2); after a zlib stream nothing may follow.
      if (codec_->header.done != 1 || inflateReset2(&z, 15 + 16) != Z_OK) {
        failed_ = true;
        return false;
      }
      codec_->ended = false;
      ++codec_->members;
    }
    const size_t before = out_.size();
    if (!Grow(kStep)) {
      failed_ = too_large_ = true;
      return false;
    }
    z.next_out = reinterpret_cast<Bytef*>(out_.data() + before);
    z.avail_out = static_cast<uInt>(out_.size() - before);
    int rc = inflate(&z, Z_NO_FLUSH);
    // Output that filled the room given may not be all that this input holds.
    output_full = z.avail_out == 0;
    out_.resize(out_.size() - z.avail_out);
    if (out_.size() > cap_) {
      failed_ = too_large_ = true;
      return false;
    }
    if (rc == Z_STREAM_END) {
      codec_->ended = true;
      output_full = false;
    } else if (rc == Z_BUF_ERROR) {
      // No progress: fine once all input is taken, else the data is bad.
      if (output_full) continue;
      if (z.avail_in == 0) break;
      failed_ = true;
      return false;
    } else if (rc != Z_OK) {
      failed_ = true;
      return false;
    }
  }
  return true;
}

bool BodyDecoder::Finish() {
  if (failed_) return false;
  if (codec_ && !codec_->ended) {
    // An empty body is an empty body in any encoding.
    if (out_.empty() && codec_->kind == Codec::Kind::kZlib && codec_->z.total_in == 0) return true;
    failed_ = true;
    return false;
  }
  return true;
}

}  // namespace vesk::worker
