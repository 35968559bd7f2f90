/*
 * Decodes a request body piece by piece with zlib or brotli, or copies it unchanged. Start picks
 * the codec and comes first, Add appends each decoded piece to out_, and Finish checks that a
 * compressed stream reached its end before Take moves the result out. A failure in Add sticks, and
 * too_large_ tells a body past the cap from malformed data.
 */
#include "worker/service/http_body.h"

#include <brotli/decode.h>
#include <zlib.h>

namespace vesk::worker {

namespace {
constexpr size_t kStep = 64 << 10;
}  // namespace

// State of one compressed stream; without a Codec the body is passed through unchanged.
struct BodyDecoder::Codec {
  enum class Kind { kZlib, kBrotli } kind;
  z_stream z{};
  BrotliDecoderState* br = nullptr;
  bool ended = false;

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
  // Allows one byte past the cap so that an overrun shows. With cap_ 100 and 90 bytes held, n
  // becomes 11: output ending at 100 passes, a 101st byte makes Add refuse.
  if (out_.size() + n > cap_ + 1) n = cap_ + 1 - out_.size();
  out_.resize(out_.size() + n);
  return n > 0;
}

bool BodyDecoder::Add(std::string_view raw) {
  if (failed_) return false;
  if (!codec_) {
    if (out_.size() + raw.size() > cap_) {
      failed_ = too_large_ = true;
      return false;
    }
    out_.append(raw);
    return true;
  }
  if (codec_->ended) return true;  // bytes after the end of the stream are ignored
  if (codec_->kind == Codec::Kind::kZlib) {
    z_stream& z = codec_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    while (z.avail_in > 0 && !codec_->ended) {
      const size_t before = out_.size();
      if (!Grow(kStep)) {
        failed_ = too_large_ = true;
        return false;
      }
      z.next_out = reinterpret_cast<Bytef*>(out_.data() + before);
      z.avail_out = static_cast<uInt>(out_.size() - before);
      int rc = inflate(&z, Z_NO_FLUSH);
      // Grow made room for up to 64 KiB; cut off what inflate left unused, so size() counts
      // decoded bytes only.
      out_.resize(out_.size() - z.avail_out);
      if (out_.size() > cap_) {
        failed_ = too_large_ = true;
        return false;
      }
      if (rc == Z_STREAM_END) {
        codec_->ended = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // Z_BUF_ERROR is left out above because it means no progress, not bad data.
        failed_ = true;
        return false;
      }
    }
    return true;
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
    // Moves next_in and avail_in forward itself, so a further round continues where this one
    // stopped.
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(codec_->br, &avail_in, &next_in,
                                                           &avail_out, &next_out, nullptr);
    out_.resize(out_.size() - avail_out);
    if (out_.size() > cap_) {
      failed_ = too_large_ = true;
      return false;
    }
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      codec_->ended = true;
      return true;
    }
    if (rc == BROTLI_DECODER_RESULT_ERROR) {
      failed_ = true;
      return false;
    }
    // When output space ran out instead, the loop goes round with fresh room.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
  }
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
