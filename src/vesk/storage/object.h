#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesk/base/status.h"
#include "vesk/base/time.h"
#include "vesk/io/stream.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/walk.h"

namespace vesk {

// One object of a store's listing, as every store reports it.
struct ObjectInfo {
  std::string key;
  int64_t size = 0;
  std::string etag;
  Time last_modified;
};

using ObjectVisitor = std::function<Visit(const ObjectInfo&)>;

// One page of a paged listing. `next_marker` is the store's own pointer to
// the next page: S3's NextMarker, Azure's NextMarker, Google's nextPageToken.
struct ObjectPage {
  std::vector<ObjectInfo> objects;
  bool truncated = false;
  std::string next_marker;
};

// Marker paging (S3's ListObjects version 1, OSS, Swift): fetch(marker)
// gives one page, each object goes to visit in order until it says stop,
// and the next page starts after the last key (or at next_marker when a
// page named no key). A listing that says it is truncated but does not move
// on fails instead of looping. `bucket` names the listing in that error.
Status ListByMarker(const std::string& bucket,
                    const std::function<Result<ObjectPage>(const std::string& marker)>& fetch,
                    const ObjectVisitor& visit);

// Token paging (Google's pageToken, Azure's marker): the next page is asked
// for with the page's next_marker while it names one. A token that comes
// back unchanged fails instead of looping.
Status ListByToken(const std::string& bucket,
                   const std::function<Result<ObjectPage>(const std::string& token)>& fetch,
                   const ObjectVisitor& visit);

// Lists every object under a literal key prefix of one bucket in the
// store's order, until the visitor says stop: the one listing primitive a
// store hands to the shared pieces below.
using ObjectLister = std::function<Status(const std::string& bucket, const std::string& prefix,
                                          const ObjectVisitor& visit)>;

// The chunk walk's primitive over an ObjectLister (names only).
class ObjectNameLister final : public PrefixLister {
 public:
  explicit ObjectNameLister(ObjectLister list) : list_(std::move(list)) {}
  Status ListNames(const std::string& bucket, const std::string& prefix,
                   const std::function<Visit(const std::string&)>& visit) override {
    return list_(bucket, prefix, [&](const ObjectInfo& o) { return visit(o.key); });
  }

 private:
  ObjectLister list_;
};

// The names of `names` that begin with projectId followed by "-oska-" (the
// worker's pool buckets), in their order.
Names ProjectBuckets(std::vector<std::string> names, const std::string& projectId);

// An opened object: the stream and its length, -1 when the store did not
// say (an answer without Content-Length).
Download DownloadOf(std::unique_ptr<ReadStream> body);

}  // namespace vesk
