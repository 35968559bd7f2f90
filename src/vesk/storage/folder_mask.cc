#include "vesk/storage/folder_mask.h"

#include <fmt/format.h>

namespace vesk {

Result<std::string> FolderMask(std::string_view bucket, std::string_view folder) {
  std::string_view trimmed = folder;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) {
    return InvalidArgument(fmt::format(
        "refusing to remove folder '{}' of bucket '{}': it names no folder, and every object "
        "whose key holds a \"/\" would go",
        folder, bucket));
  }
  return std::string(trimmed) + "/*";
}

}  // namespace vesk
