#include "vesk/storage/object.h"

#include <fmt/format.h>

namespace vesk {

namespace {

// The paging loop: next(page, cursor) gives the cursor of the next page, ""
// when the listing is complete, or an error when it does not move on.
Status ListPages(const std::function<Result<ObjectPage>(const std::string&)>& fetch,
                 const ObjectVisitor& visit,
                 const std::function<Result<std::string>(ObjectPage&, const std::string&)>& next) {
  std::string cursor;
  for (;;) {
    VESK_ASSIGN_OR_RETURN(ObjectPage page, fetch(cursor));
    for (const ObjectInfo& o : page.objects) {
      if (visit(o) == Visit::kStop) return Status::OK();
    }
    VESK_ASSIGN_OR_RETURN(cursor, next(page, cursor));
    if (cursor.empty()) return Status::OK();
  }
}

}  // namespace

Status ListByMarker(const std::string& bucket,
                    const std::function<Result<ObjectPage>(const std::string& marker)>& fetch,
                    const ObjectVisitor& visit) {
  return ListPages(
      fetch, visit, [&](ObjectPage& page, const std::string& marker) -> Result<std::string> {
        if (!page.truncated) return std::string();
        // Without a delimiter the last key is the marker of the next page;
        // NextMarker only serves a page that named no key.
        std::string next = page.objects.empty() ? page.next_marker : page.objects.back().key;
        if (next.empty() || next <= marker) {
          return Status(
              StatusCode::kRemote,
              fmt::format("listing of bucket '{}' is truncated but does not move past '{}'", bucket,
                          marker));
        }
        return next;
      });
}

Status ListByToken(const std::string& bucket,
                   const std::function<Result<ObjectPage>(const std::string& token)>& fetch,
                   const ObjectVisitor& visit) {
  return ListPages(
      fetch, visit, [&](ObjectPage& page, const std::string& token) -> Result<std::string> {
        if (!page.next_marker.empty() && page.next_marker == token) {
          return Status(
              StatusCode::kRemote,
              fmt::format("listing of bucket '{}' names the same next page again", bucket));
        }
        return std::move(page.next_marker);
      });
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
