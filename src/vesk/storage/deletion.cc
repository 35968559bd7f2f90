/*
 * Words a store's refusals to delete keys and folds them into one Status. RefusedDeletions renders
 * each refusal with RefusalLine, joins two or more through JoinFailures, and keeps only the joined
 * message, since it picks the status code itself.
 */
#include "vesk/storage/deletion.h"

#include <fmt/format.h>

namespace vesk {

std::string RefusalLine(const KeyRefusal& r) {
  return fmt::format("error deleting object {}: {}", r.key, r.reason.empty() ? r.code : r.reason);
}

Status JoinFailures(const std::vector<std::string>& texts) {
  std::string text;
  if (texts.size() == 1) {
    text = fmt::format("1 error occurred:\n\t* {}\n\n", texts[0]);
  } else {
    std::string items;
    for (size_t i = 0; i < texts.size(); ++i) items += (i == 0 ? "* " : "\n\t* ") + texts[i];
    text = fmt::format("{} errors occurred:\n\t{}\n\n", texts.size(), items);
  }
  return Status(StatusCode::kRemote, std::move(text));
}

Status RefusedDeletions(const std::vector<KeyRefusal>& refused) {
  if (refused.empty()) return Status::OK();
  std::vector<std::string> lines;
  lines.reserve(refused.size());
  bool one_code = true;
  // Both flags start true and one mismatch clears them for good: codes A, A, B give an empty code,
  // and a single kRemote among kUnavailable refusals makes the whole result remote.
  bool unreached = true;
  for (const KeyRefusal& r : refused) {
    lines.push_back(RefusalLine(r));
    one_code = one_code && r.code == refused[0].code;
    unreached = unreached && r.kind == StatusCode::kUnavailable;
  }
  const std::string text = refused.size() == 1 ? lines[0] : JoinFailures(lines).message();
  // Keys that never reached the store: a caller may try them again.
  if (unreached) return Status(StatusCode::kUnavailable, text);
  // The store's code stays when every refusal gives the same one.
  return Status::Remote(0, one_code ? refused[0].code : "", text);
}

}  // namespace vesk
