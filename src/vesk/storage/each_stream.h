#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vesk/base/status.h"
#include "vesk/storage/diagnostics.h"
#include "vesk/storage/iface.h"

namespace vesk {

// The streams of one command listed at once, with the outcome of listing
// them one after another. Every listing of a stream costs at least its
// longest window's round trips; one after another, a command of two
// streams waits for both in turn.
//
// Use: build the store with sink() as its diagnostics, then Run. A line the
// store reports on the thread that runs a stream's call (where every store
// reports a listing's lines) is held back and handed on to `out` once every
// stream before it has been handed on, so the lines come in the order, and
// only from the streams, that calls one after another would report.
// Lines reported anywhere else go to `out` at once. One Run at a time.
class EachStream {
 public:
  // At most this many streams are listed at once: each runs the store's
  // own concurrent walk (up to kMaxListWindows threads and requests of its
  // own), so a command costs at most 4 x (1 + that) threads.
  static constexpr int kMaxAtOnce = 4;

  explicit EachStream(Diagnostics out);
  EachStream(const EachStream&) = delete;
  EachStream& operator=(const EachStream&) = delete;

  Diagnostics sink() const;

  // Calls call(stream) for every stream, up to `width` (at most kMaxAtOnce)
  // at once, and appends their names to *names in stream order. The first
  // stream in order whose call fails ends Run with its failure, the names of
  // the streams before it in *names; no stream after a failed one is
  // started once the failure is seen (those already running are waited
  // for, and their names and lines dropped). Width 1 calls one after
  // another on the calling thread.
  Status Run(const std::vector<int64_t>& streams, int width,
             const std::function<Result<Names>(int64_t stream)>& call, Names* names);

 private:
  struct Held;
  std::shared_ptr<Held> held_;
};

}  // namespace vesk
