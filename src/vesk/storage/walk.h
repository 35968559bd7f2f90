#pragma once

#include <functional>
#include <string>

#include "vesk/base/status.h"
#include "vesk/chunk/chunk.h"
#include "vesk/storage/diagnostics.h"
#include "vesk/storage/iface.h"

namespace vesk {

// What a visitor tells a listing: go on, or stop now.
enum class Visit { kContinue, kStop };

// The one primitive the chunk-listing walk needs from a backend: every name
// under `prefix` in `bucket`, in the store's order, handed to `visit` as it is
// read (page by page), so that the walk can stop early.
class PrefixLister {
 public:
  virtual ~PrefixLister() = default;
  virtual Status ListNames(const std::string& bucket, const std::string& prefix,
                           const std::function<Visit(const std::string& name)>& visit) = 0;
};

// How a backend's listing treats a name that is not a chunk key. "Print"
// hands the error text to WalkOptions::diagnostics, which veskcli prints on
// standard output.
enum class BadChunkName {
  kFail,                // the listing fails with the error
  kPrintAndFail,        // report the error text, then fail
  kPrintAndSkipWindow,  // report it, abandon this window, go on with the next
};

struct WalkOptions {
  BadChunkName bad_name = BadChunkName::kFail;
  // Receives the text of a name that is no chunk key (see bad_name).
  Diagnostics diagnostics;
  // Called before each window is listed (a backend's trace line).
  std::function<void(Time cursor, timeGran g, const std::string& prefix)> before_window;
};

// ListChunks: walks the filter's window prefix by prefix (month, day or hour
// steps chosen by the span left) and returns at most max_items names.
Result<Names> WalkChunks(const Filter& f, int max_items, PrefixLister& lister,
                         const WalkOptions& opts = {});

// The granularity of the next window from `cursor` for the filter.
timeGran WalkGranularity(const Filter& f, Time cursor);
// The start of the window after the one at `cursor` with granularity g;
// INT64_MAX (where no window begins) when it would begin past the 64-bit
// range.
Time NextWindow(Time cursor, timeGran g);

// DeleteChunks' selection step: the listed names whose time is at or before
// to (whole seconds). A name that is not a chunk key fails.
Result<Names> ChunksUpTo(const Names& names, Time to);

}  // namespace vesk
