#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vesk/backends/s3/s3_xml.h"
#include "vesk/base/status.h"
#include "vesk/storage/walk.h"

namespace vesk::s3 {

// Lists every object under a prefix, handing each to visit in listing
// order until it says stop (a store client's paged listing).
using ObjectLister = std::function<Status(const std::string& prefix,
                                          const std::function<Visit(const ObjectInfo&)>& visit)>;

// walkObjects of the stores that list by key prefix (S3, MinIO, OSS): lists
// under GetPrefixFromMask(mask) and hands visitor every object whose key
// matches the mask and whose last modification lies strictly between from
// and to (Unix seconds, 0: open side). A mask that does not compile fails
// the walk at its first object.
Status WalkObjectsByMask(const ObjectLister& list, const std::string& mask, int64_t from,
                         int64_t to, const std::function<void(const ObjectInfo&)>& visitor);

}  // namespace vesk::s3
