#include "vesk/storage/walk.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "vesk/chunk/keys.h"

namespace vesk {

timeGran WalkGranularity(const Filter& f, Time cursor) {
  if (f.TimeFrom.IsUnset()) return timeGran::None;
  int64_t span;
  if (__builtin_sub_overflow(f.TimeTo.Unix(), cursor.Unix(), &span)) {
    // Only ends near both limits of the 64-bit range get here: the span is
    // then far beyond a month, or far below zero.
    return f.TimeTo.Unix() > cursor.Unix() ? timeGran::Mon : timeGran::Hour;
  }
  if (span >= 864001) return timeGran::Mon;
  if (span < 18001) return timeGran::Hour;
  return timeGran::Day;
}

namespace {

// The next multiple of step (seconds) after t; INT64_MAX, which is no
// multiple, when that lies past the 64-bit range. Hours and days are whole
// multiples in Unix time.
int64_t NextMultiple(int64_t t, int64_t step) {
  int64_t rem = t % step;
  if (rem < 0) rem += step;
  int64_t next;
  if (__builtin_add_overflow(t, step - rem, &next)) return INT64_MAX;
  return next;
}

}  // namespace

Time NextWindow(Time cursor, timeGran g) {
  switch (g) {
    case timeGran::None:
    case timeGran::Hour:
      return Time::FromUnix(NextMultiple(cursor.Unix(), 3600));
    case timeGran::Day:
      return Time::FromUnix(NextMultiple(cursor.Unix(), 86400));
    case timeGran::Mon: {
      // FromCivil gives INT64_MAX for a month that begins past the range.
      const CivilTime c = ToCivil(cursor.Unix());
      return Time::FromUnix(FromCivil(c.year, c.month + 1, 1, 0, 0, 0));
    }
  }
  return cursor;
}

namespace {

bool StartsMoreThan30sBefore(Time t, Time from) {
  int64_t late;
  // Past INT64_MAX is after any bound.
  if (__builtin_add_overflow(t.sec, int64_t{30}, &late)) return false;
  return Time::FromUnix(late, t.nsec) < from;
}

struct Window {
  Time cursor;
  timeGran g;
  std::string prefix;
};

// Every window of the filter, in walk order.
std::vector<Window> WindowsOf(const Filter& f) {
  std::vector<Window> windows;
  Time cursor = f.TimeFrom.IsUnset() ? f.TimeTo : f.TimeFrom;
  // Keys spell the year with two digits, so prefixes repeat after a century:
  // walking further would list the same keys again (and a far end time would
  // keep the walk busy for ages). Windows are aligned to months, days and
  // hours, so none reaches past the month a century after the first one.
  const CivilTime c0 = ToCivil(cursor.Unix());
  const int64_t horizon = FromCivil(c0.year + 100, c0.month, 1, 0, 0, 0);
  // A horizon past the 64-bit range (INT64_MAX) cuts nothing.
  const int64_t to =
      horizon == INT64_MAX ? f.TimeTo.Unix() : std::min(f.TimeTo.Unix(), horizon - 1);
  while (cursor.Unix() <= to) {
    const timeGran g = WalkGranularity(f, cursor);
    windows.push_back({cursor, g, CreateWindowPrefix(f.Objid, f.StreamNum, cursor, g)});
    // No window begins at INT64_MAX: this one reached the end of the range.
    const Time next = NextWindow(cursor, g);
    if (next.Unix() == INT64_MAX) break;
    cursor = next;
  }
  return windows;
}

// What the walk makes of one listed name.
enum class NameKind : uint8_t { kKeep, kSkip, kBad };

struct Listed {
  std::string name;
  NameKind kind;
};

// The walk's own side, the same however the windows are listed: takes the
// names of one window after another, in order, and decides what the call
// returns.
class Collector {
 public:
  Collector(const Filter& f, size_t limit, const WalkOptions& opts)
      : f_(f), limit_(limit), opts_(opts) {
    result_.reserve(64);
  }

  // A chunk that starts less than 30 s before TimeFrom still counts; `bad`
  // receives the error of a name that is no chunk key. Pure: the listing
  // threads call it too.
  NameKind Classify(const std::string& name, Status* bad) const {
    Result<Time> t = ChunkTimeToUTCTime(name);
    if (!t.ok()) {
      *bad = t.status();
      return NameKind::kBad;
    }
    if (*t > f_.TimeTo) return NameKind::kSkip;
    if (!f_.TimeFrom.IsUnset() && StartsMoreThan30sBefore(*t, f_.TimeFrom)) {
      return NameKind::kSkip;
    }
    return NameKind::kKeep;
  }

  // The next name of the current window; kStop abandons the window.
  Visit Take(std::string&& name, NameKind kind, const Status& bad) {
    if (kind == NameKind::kBad) {
      if (opts_.bad_name != BadChunkName::kFail) Report(opts_.diagnostics, bad.message());
      if (opts_.bad_name != BadChunkName::kPrintAndSkipWindow) failure_ = bad;
      return Visit::kStop;
    }
    if (result_.size() >= limit_) {
      full_ = true;
      return Visit::kStop;
    }
    if (kind == NameKind::kKeep) result_.push_back(std::move(name));
    return Visit::kContinue;
  }

  // Ends the current window with its listing's outcome: the call's result
  // when the walk ends here, nullopt to go on.
  std::optional<Result<Names>> EndWindow(const Status& listing) {
    if (!listing.ok()) return Result<Names>(listing);
    if (!failure_.ok()) return Result<Names>(failure_);
    if (full_) return Result<Names>(std::move(result_));
    return std::nullopt;
  }

  bool HasRoom() const { return result_.size() < limit_; }
  void BeforeWindow(const Window& w) const {
    if (opts_.before_window) opts_.before_window(w.cursor, w.g, w.prefix);
  }
  Names TakeResult() { return std::move(result_); }

 private:
  const Filter& f_;
  const size_t limit_;
  const WalkOptions& opts_;
  Names result_;
  Status failure_;
  bool full_ = false;
};

Result<Names> WalkInOrder(const Filter& f, const std::vector<Window>& windows, PrefixLister& lister,
                          Collector& c) {
  for (size_t i = 0; i < windows.size() && c.HasRoom(); ++i) {
    c.BeforeWindow(windows[i]);
    const Status st = lister.ListNames(f.BucketName, windows[i].prefix, [&](const std::string& n) {
      Status bad;
      const NameKind kind = c.Classify(n, &bad);
      return c.Take(std::string(n), kind, bad);
    });
    if (auto end = c.EndWindow(st)) return std::move(*end);
  }
  return c.TakeResult();
}

// Lists up to `width` windows at once on threads of its own and hands each
// window's names to the collector in window order, on the calling thread.
//
// A window is started only while the walk may still need it: not after a
// window that ends the walk when reached (a failed listing, a name that
// fails the call), not once the names kept in the windows before it reach
// the limit (all of them are taken unless the walk ends first), and not
// after the walk has ended. A window's own listing stops after the name
// that follows its limit-th kept name: the walk needs no more of it.
class ConcurrentWalk {
 public:
  ConcurrentWalk(const Filter& f, const std::vector<Window>& windows, size_t limit,
                 PrefixLister& lister, Collector& c)
      : f_(f), windows_(windows), limit_(limit), lister_(lister), c_(c), slots_(windows.size()) {}

  Result<Names> Run(int width, const WalkOptions& opts) {
    skip_bad_ = opts.bad_name == BadChunkName::kPrintAndSkipWindow;
    const size_t n = std::min(windows_.size(), static_cast<size_t>(width));
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      try {
        threads.emplace_back([this] { ListWindows(); });
      } catch (const std::system_error&) {
        break;  // the threads already made list every window
      }
    }
    if (threads.empty()) return WalkInOrder(f_, windows_, lister_, c_);
    Result<Names> got = Collect();
    {
      std::lock_guard<std::mutex> lock(mu_);
      over_ = true;
    }
    for (auto& t : threads) t.join();
    return got;
  }

 private:
  struct Slot {
    std::vector<Listed> names;  // not yet taken by the collector
    Status bad;                 // of the name of kind kBad, the window's last
    Status listing;
    size_t kept = 0;
    bool done = false;
    bool abandoned = false;
  };

  bool MayStart() const {
    return !over_ && !ends_walk_ && next_ < windows_.size() && kept_ < limit_;
  }

  void ListWindows() {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!MayStart()) return;
        i = next_++;
      }
      Slot& slot = slots_[i];
      const Status st =
          lister_.ListNames(f_.BucketName, windows_[i].prefix, [&](const std::string& n) {
            Status bad;
            const NameKind kind = c_.Classify(n, &bad);
            std::lock_guard<std::mutex> lock(mu_);
            if (over_ || slot.abandoned) return Visit::kStop;
            const bool enough = slot.kept >= limit_;
            slot.names.push_back({n, kind});
            if (kind == NameKind::kKeep && !enough) {
              ++slot.kept;
              ++kept_;
            }
            if (i == waiting_) ready_.notify_one();
            if (kind == NameKind::kBad) {
              slot.bad = std::move(bad);
              if (!skip_bad_) ends_walk_ = true;
              return Visit::kStop;
            }
            return enough ? Visit::kStop : Visit::kContinue;
          });
      std::lock_guard<std::mutex> lock(mu_);
      slot.listing = st;
      slot.done = true;
      if (!st.ok()) ends_walk_ = true;
      if (i == waiting_) ready_.notify_one();
    }
  }

  // Takes window after window as the collector would from one listing.
  // Every window it reaches has been or will be started: those that are
  // not cannot be reached (see the class comment).
  Result<Names> Collect() {
    for (size_t i = 0; i < windows_.size() && c_.HasRoom(); ++i) {
      c_.BeforeWindow(windows_[i]);
      Slot& slot = slots_[i];
      std::vector<Listed> batch;
      bool stopped = false;
      for (;;) {
        bool done;
        {
          std::unique_lock<std::mutex> lock(mu_);
          waiting_ = i;
          ready_.wait(lock, [&] { return slot.done || !slot.names.empty(); });
          batch.swap(slot.names);
          done = slot.done;
        }
        for (Listed& l : batch) {
          if (c_.Take(std::move(l.name), l.kind, slot.bad) == Visit::kStop) {
            stopped = true;
            break;
          }
        }
        batch.clear();
        if (stopped || done) break;
      }
      // An abandoned window still ends with its listing's own outcome.
      std::unique_lock<std::mutex> lock(mu_);
      if (stopped) slot.abandoned = true;
      ready_.wait(lock, [&] { return slot.done; });
      const Status listing = slot.listing;
      waiting_ = SIZE_MAX;
      lock.unlock();
      if (auto end = c_.EndWindow(listing)) return std::move(*end);
    }
    return c_.TakeResult();
  }

  const Filter& f_;
  const std::vector<Window>& windows_;
  const size_t limit_;
  PrefixLister& lister_;
  Collector& c_;
  bool skip_bad_ = false;

  std::mutex mu_;
  std::condition_variable ready_;  // a name or the end of window waiting_
  std::vector<Slot> slots_;        // one per window; a slot's fields under mu_
  size_t next_ = 0;                // the next window to start
  size_t kept_ = 0;                // names kept in the windows started
  size_t waiting_ = SIZE_MAX;      // the window the collector waits for
  bool ends_walk_ = false;         // a started window ends the walk when reached
  bool over_ = false;              // the collector has its result
};

}  // namespace

Result<Names> WalkChunks(const Filter& f, int max_items, PrefixLister& lister,
                         const WalkOptions& opts) {
  const size_t limit = max_items > 0 ? static_cast<size_t>(max_items) : 0;
  Collector c(f, limit, opts);
  if (limit == 0) return c.TakeResult();
  const std::vector<Window> windows = WindowsOf(f);
  const int width = std::min(opts.windows, kMaxListWindows);
  if (width <= 1 || windows.size() <= 1) return WalkInOrder(f, windows, lister, c);
  ConcurrentWalk walk(f, windows, limit, lister, c);
  return walk.Run(width, opts);
}

Result<Names> ChunksUpTo(const Names& names, Time to) {
  Names kept;
  for (const auto& name : names) {
    VESK_ASSIGN_OR_RETURN(Time t, ChunkTimeToUTCTime(name));
    if (t.Unix() <= to.Unix()) kept.push_back(name);
  }
  return kept;
}

}  // namespace vesk
