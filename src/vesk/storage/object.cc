#include "vesk/storage/object.h"

#include <fmt/format.h>

namespace vesk {

Status ListByMarker(const std::string& bucket,
                    const std::function<Result<ObjectPage>(const std::string& marker)>& fetch,
                    const ObjectVisitor& visit) {
  std::string marker;
  for (;;) {
    VESK_ASSIGN_OR_RETURN(ObjectPage page, fetch(marker));
    for (const ObjectInfo& o : page.objects) {
      if (visit(o) == Visit::kStop) return Status::OK();
    }
    if (!page.truncated) return Status::OK();
    // Without a delimiter the last key is the marker of the next page;
    // NextMarker only serves a page that named no key.
    std::string next = page.objects.empty() ? page.next_marker : page.objects.back().key;
    if (next.empty() || next <= marker) {
      return Status(StatusCode::kRemote,
                    fmt::format("listing of bucket '{}' is truncated but does not move past '{}'",
                                bucket, marker));
    }
    marker = std::move(next);
  }
}

Status ListByToken(const std::string& bucket,
                   const std::function<Result<ObjectPage>(const std::string& token)>& fetch,
                   const ObjectVisitor& visit) {
  std::string token;
  for (;;) {
    VESK_ASSIGN_OR_RETURN(ObjectPage page, fetch(token));
    for (const ObjectInfo& o : page.objects) {
      if (visit(o) == Visit::kStop) return Status::OK();
    }
    if (page.next_marker.empty()) return Status::OK();
    if (page.next_marker == token) {
      return Status(StatusCode::kRemote,
                    fmt::format("listing of bucket '{}' names the same next page again", bucket));
    }
    token = std::move(page.next_marker);
  }
}

Names ProjectBuckets(std::vector<std::string> names, const std::string& projectId) {
  const std::string prefix = projectId + "-oska-";
  Names out;
  for (auto& n : names) {
    if (n.starts_with(prefix)) out.push_back(std::move(n));
  }
  return out;
}

Download DownloadOf(std::unique_ptr<ReadStream> body) {
  Download d;
  d.size = body->Length().value_or(-1);
  d.stream = std::move(body);
  return d;
}

}  // namespace vesk
