/*
 * Lists objects under the prefix taken from a mask, then filters them by the full mask and by
 * time.
 */
#include "vesk/backends/s3/object_walk.h"

#include "vesk/chunk/keys.h"
#include "vesk/chunk/mask.h"

namespace vesk::s3 {

Status WalkObjectsByMask(const ObjectLister& list, const std::string& mask, int64_t from,
                         int64_t to, const std::function<void(const ObjectInfo&)>& visitor) {
  Result<MaskMatcher> matcher = MaskMatcher::Compile(mask);
  Status failure;
  VESK_RETURN_IF_ERROR(list(GetPrefixFromMask(mask), [&](const ObjectInfo& o) {
    // The callback can only answer with a Visit, so the error waits in failure until the listing
    // has returned.
    if (!matcher.ok()) {
      failure = matcher.status();
      return Visit::kStop;
    }
    if (matcher->Matches(o.key) && CheckFileTime(from, to, o.last_modified)) visitor(o);
    return Visit::kContinue;
  }));
  return failure;
}

}  // namespace vesk::s3
