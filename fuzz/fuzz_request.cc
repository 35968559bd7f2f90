// Request decoding and the size line: any bytes must decode without a crash,
// and string escaping must round-trip through the decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/json_writer.h"
#include "vesk/server/codec.h"

namespace {

// The "o" field of an object holding s as written by our encoder.
std::string RoundTrip(std::string_view s) {
  std::string json = "{\"o\":";
  vesk::json::AppendQuoted(json, s);
  json += "}";
  return vesk::server::DecodeRequest(json).Obj;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)vesk::server::DecodeRequest(in);
  (void)vesk::server::ParseRequestSize(in);

  // Whatever we write, we read back: exactly for valid UTF-8, and stable
  // after the first replacement of invalid bytes otherwise.
  const std::string once = RoundTrip(in);
  if (vesk::json::ValidUtf8(in) && once != in) __builtin_trap();
  if (RoundTrip(once) != once) __builtin_trap();

  // The answers' length line always counts every byte of the JSON.
  vesk::server::Response r;
  r.Error = std::string(in.substr(0, 64));
  r.Chunks.emplace_back(in);
  for (bool indented : {false, true}) {
    const std::string json = vesk::server::EncodeResponse(r, indented);
    const std::string framed = vesk::server::FrameMessage(json);
    if (framed != std::to_string(json.size()) + "\n" + json) __builtin_trap();
  }
  return 0;
}
