#pragma once

#include <string>
#include <vector>

#include "vesk/base/status.h"

namespace vesk {

// One key that a store refused to delete, with the store's reason (its
// error code and message, or the system's text for a local file). An absent
// key is no refusal: it counts as deleted.
struct KeyRefusal {
  std::string key;
  std::string code;    // the store's own error code, may be empty
  std::string reason;  // the text that explains the refusal
  // kRemote: the store answered with a refusal; kUnavailable: it could not
  // be asked (a store that deletes key by key and lost its connection).
  StatusCode kind = StatusCode::kRemote;
};

// "error deleting object <key>: <reason>", the line written for one refusal.
std::string RefusalLine(const KeyRefusal& r);

// Several failures as one, in the form operators of Go-based tools know:
// "1 error occurred:\n\t* text\n\n" or "N errors occurred:\n\t* a\n\t* b\n\n".
Status JoinFailures(const std::vector<std::string>& texts);

// The failure of a deletion in which the store refused some keys: for one
// refusal its line, for several the joined form that names every refused
// key; the store's code is kept when all refusals share it, and the kind
// (kUnavailable when no refused key could reach the store, else kRemote).
// OK when refused is empty.
Status RefusedDeletions(const std::vector<KeyRefusal>& refused);

}  // namespace vesk
