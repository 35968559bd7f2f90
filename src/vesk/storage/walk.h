#pragma once

#include <functional>
#include <string>

#include "vesk/base/status.h"
#include "vesk/chunk/chunk.h"
#include "vesk/storage/capabilities.h"
#include "vesk/storage/diagnostics.h"
#include "vesk/storage/iface.h"

namespace vesk {

// What a visitor tells a listing: go on, or stop now.
enum class Visit { kContinue, kStop };

// The one primitive the chunk-listing walk needs from a backend: every name
// under `prefix` in `bucket`, in the store's order, handed to `visit` as it is
// read (page by page), so that the walk can stop early. A walk with more than
// one window in flight (WalkOptions::windows) calls it from several threads
// at once, one prefix each: it must then be safe for concurrent use.
class PrefixLister {
 public:
  virtual ~PrefixLister() = default;
  virtual Status ListNames(const std::string& bucket, const std::string& prefix,
                           const std::function<Visit(const std::string& name)>& visit) = 0;
};

struct WalkOptions {
  BadChunkName bad_name = BadChunkName::kFail;
  // Receives the text of a name that is no chunk key (see bad_name).
  Diagnostics diagnostics;
  // Called for each window the walk takes, in window order, on the calling
  // thread, before the window's names (a backend's trace line).
  std::function<void(Time cursor, timeGran g, const std::string& prefix)> before_window;
  // How many windows are listed at once. 1 lists one after another; more
  // asks for later windows while earlier ones are still being read, which
  // pays wherever a request costs a round trip. Whatever the number, the
  // walk asks for no window it would not ask for one at a time except those
  // started before the limit was seen to be reached, and its result, its
  // diagnostics and the calls of before_window are the same.
  int windows = 1;
};

// The number of windows a store lists at once unless its settings say
// otherwise.
inline constexpr int kDefaultListWindows = 8;
// The most windows a walk lists at once: beyond it a store only sees more
// connections, and the walk more threads.
inline constexpr int kMaxListWindows = 64;

// ListChunks: walks the filter's window prefix by prefix (month, day or hour
// steps chosen by the span left) and returns at most max_items names. With
// opts.windows > 1 the listings run on threads of the call's own, up to that
// many at once, each window paged in order; names are handed on in window
// order, and a window that fails fails the call when the walk reaches it,
// with no window started after it. Safe for concurrent use as far as the
// lister is.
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
