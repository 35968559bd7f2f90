#pragma once

#include <string>
#include <string_view>

#include "vesk/base/status.h"

namespace vesk {

// The mask with which the stores that list by mask find everything below a
// folder for Rmrf: the folder with every leading and trailing "/" removed,
// followed by "/*". A folder that is empty after the trimming is refused:
// its mask "/*" would match every key that holds a "/".
Result<std::string> FolderMask(std::string_view bucket, std::string_view folder);

}  // namespace vesk
