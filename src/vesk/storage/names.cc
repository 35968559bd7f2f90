/*
 * The CheckNames overloads hand their fields one by one to CheckName and return the first refusal,
 * so an error tells of one field even when several are bad.
 */
#include "vesk/storage/names.h"

#include <fmt/format.h>

namespace vesk {
namespace {

// The name as it can stand in a log line or an answer.
std::string Printable(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; as
    // unsigned they pass through, which keeps UTF-8 letters readable.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Status CheckName(std::string_view what, std::string_view name) {
  // An empty name passes, so CheckNames(bucket) with its defaulted name checks the bucket alone.
  if (name.find('\0') == std::string_view::npos) return Status::OK();
  return InvalidArgument(fmt::format("invalid {} '{}': holds a NUL byte", what, Printable(name)));
}

Status CheckNames(std::string_view bucket, std::string_view name) {
  VESK_RETURN_IF_ERROR(CheckName("bucket name", bucket));
  return CheckName("name", name);
}

Status CheckNames(const ChunkId& chunk) {
  VESK_RETURN_IF_ERROR(CheckNames(chunk.BucketName, chunk.ChunkName));
  VESK_RETURN_IF_ERROR(CheckName("object id", chunk.Objid));
  return CheckName("codec", chunk.Codec);
}

Status CheckNames(const Filter& f) {
  VESK_RETURN_IF_ERROR(CheckName("bucket name", f.BucketName));
  return CheckName("object id", f.Objid);
}

Status CheckNames(std::string_view bucket, const std::vector<ChunkId>& chunks) {
  VESK_RETURN_IF_ERROR(CheckName("bucket name", bucket));
  // An empty list leaves only the bucket checked.
  for (const ChunkId& c : chunks) VESK_RETURN_IF_ERROR(CheckName("name", c.ChunkName));
  return Status::OK();
}

}  // namespace vesk
