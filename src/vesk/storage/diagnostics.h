#pragma once

#include <functional>
#include <string_view>

namespace vesk {

// Where a store sends what it notes without failing on it, or beside a
// failure: the S3 listing's trace line per window, the text of a name that
// is no chunk key, a key the store refused to delete. One line per call,
// without its line end. The library never writes to the process's standard
// streams itself: the program decides (veskcli prints the lines, the worker
// logs them). Called on the thread that runs the operation, possibly on
// several at once: must be safe for concurrent use. Empty: dropped.
using Diagnostics = std::function<void(std::string_view line)>;

// Hands `line` to `sink` when there is one.
inline void Report(const Diagnostics& sink, std::string_view line) {
  if (sink) sink(line);
}

}  // namespace vesk
