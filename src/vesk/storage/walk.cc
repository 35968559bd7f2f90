#include "vesk/storage/walk.h"

#include <algorithm>
#include <cstdint>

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

}  // namespace

Result<Names> WalkChunks(const Filter& f, int max_items, PrefixLister& lister,
                         const WalkOptions& opts) {
  Names result;
  result.reserve(64);
  const size_t limit = max_items > 0 ? static_cast<size_t>(max_items) : 0;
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
  // A chunk that starts less than 30 s before TimeFrom still counts.
  const bool open_start = f.TimeFrom.IsUnset();
  while (cursor.Unix() <= to && result.size() < limit) {
    const timeGran g = WalkGranularity(f, cursor);
    const std::string prefix = CreateWindowPrefix(f.Objid, f.StreamNum, cursor, g);
    if (opts.before_window) opts.before_window(cursor, g, prefix);
    Status failure;
    bool full = false;
    Status st = lister.ListNames(f.BucketName, prefix, [&](const std::string& name) {
      Result<Time> t = ChunkTimeToUTCTime(name);
      if (!t.ok()) {
        if (opts.bad_name != BadChunkName::kFail) Report(opts.diagnostics, t.status().message());
        if (opts.bad_name != BadChunkName::kPrintAndSkipWindow) failure = t.status();
        return Visit::kStop;
      }
      if (result.size() >= limit) {
        full = true;
        return Visit::kStop;
      }
      const Time tm = *t;
      if (tm > f.TimeTo) return Visit::kContinue;
      if (!open_start && StartsMoreThan30sBefore(tm, f.TimeFrom)) return Visit::kContinue;
      result.push_back(name);
      return Visit::kContinue;
    });
    if (!st.ok()) return st;
    if (!failure.ok()) return failure;
    if (full) return result;
    // No window begins at INT64_MAX: this one reached the end of the range.
    const Time next = NextWindow(cursor, g);
    if (next.Unix() == INT64_MAX) break;
    cursor = next;
  }
  return result;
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
