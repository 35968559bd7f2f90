#include "vesk/storage/walk.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/map_env.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/store_options.h"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// A store of keys in byte order that records every prefix it is asked for.
class FakeLister : public PrefixLister {
 public:
  std::vector<std::string> keys;
  std::vector<std::string> asked;
  Status ListNames(const std::string&, const std::string& prefix,
                   const std::function<Visit(const std::string&)>& visit) override {
    asked.push_back(prefix);
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
      if (k.rfind(prefix, 0) == 0 && visit(k) == Visit::kStop) break;
    }
    return Status::OK();
  }
};

Time At(int64_t y, int mo, int d, int h, int mi, int s) {
  return Time::FromUnix(FromCivil(y, mo, d, h, mi, s));
}

Filter Window(Time from, Time to) {
  Filter f;
  f.Objid = "cam42";
  f.StreamNum = 1;
  f.TimeFrom = from;
  f.TimeTo = to;
  return f;
}

TEST(Walk, StepsFollowTheSpanLeft) {
  FakeLister l;
  ASSERT_TRUE(
      WalkChunks(Window(At(2024, 1, 15, 10, 30, 0), At(2024, 3, 5, 12, 0, 0)), 100, l).ok());
  EXPECT_THAT(l.asked,
              ElementsAre("cam42/01/2401", "cam42/01/2402", "cam42/01/240301", "cam42/01/240302",
                          "cam42/01/240303", "cam42/01/240304", "cam42/01/240305"));
  l.asked.clear();
  ASSERT_TRUE(WalkChunks(Window(At(2024, 3, 5, 10, 0, 40), At(2024, 3, 5, 11, 0, 0)), 100, l).ok());
  EXPECT_THAT(l.asked, ElementsAre("cam42/01/240305/10", "cam42/01/240305/11"));
  // Month steps end at the month's end, across a year boundary too.
  l.asked.clear();
  ASSERT_TRUE(WalkChunks(Window(At(2023, 12, 31, 23, 0, 0), At(2024, 2, 1, 0, 0, 0)), 100, l).ok());
  EXPECT_THAT(l.asked, ElementsAre("cam42/01/2312", "cam42/01/2401", "cam42/01/240201/00"));
  // An unset start makes one listing of the whole stream.
  l.asked.clear();
  ASSERT_TRUE(WalkChunks(Window(Time(), At(2024, 3, 5, 12, 0, 0)), 100, l).ok());
  EXPECT_THAT(l.asked, ElementsAre("cam42/01"));
  // Nothing is listed for an empty window or no room.
  l.asked.clear();
  EXPECT_THAT(*WalkChunks(Window(At(2024, 3, 5, 12, 0, 1), At(2024, 3, 5, 12, 0, 0)), 100, l),
              IsEmpty());
  EXPECT_THAT(*WalkChunks(Window(At(2024, 3, 5, 10, 0, 0), At(2024, 3, 5, 12, 0, 0)), 0, l),
              IsEmpty());
  EXPECT_THAT(l.asked, IsEmpty());
}

TEST(Walk, WindowTestAndLimit) {
  FakeLister l;
  for (const char* t : {"100005", "100020", "110000", "110001"}) {
    l.keys.push_back(std::string("cam42/01/240305/") + std::string(t, 2) + "/240305" + t + ".mp4");
  }
  l.keys.push_back("cam42/01/240305/09/240305095950.mp4");
  Result<Names> got =
      WalkChunks(Window(At(2024, 3, 5, 10, 0, 40), At(2024, 3, 5, 11, 0, 0)), 100, l);
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre("cam42/01/240305/10/240305100020.mp4",
                                "cam42/01/240305/11/240305110000.mp4"));
  got = WalkChunks(Window(At(2024, 3, 5, 9, 0, 0), At(2024, 3, 5, 12, 0, 0)), 2, l);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 2u);
}

TEST(Walk, NamesThatAreNoChunkKeys) {
  FakeLister l;
  l.keys = {"cam42/01/240305/10/240305100020.mp4", "cam42/01/240305/10/bad",
            "cam42/01/240305/10/z240305100030.mp4", "cam42/01/240305/11/240305110000.mp4"};
  const Filter f = Window(At(2024, 3, 5, 10, 0, 0), At(2024, 3, 5, 11, 30, 0));
  Result<Names> got = WalkChunks(f, 100, l);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "vidozev: invalid chunk name");

  WalkOptions skip;
  skip.bad_name = BadChunkName::kPrintAndSkipWindow;
  std::vector<std::string> traced;
  skip.before_window = [&](Time, timeGran g, const std::string& p) {
    traced.push_back(std::to_string(static_cast<int64_t>(g)) + " " + p);
  };
  std::vector<std::string> reported;
  skip.diagnostics = [&](std::string_view line) { reported.emplace_back(line); };
  got = WalkChunks(f, 100, l, skip);
  EXPECT_THAT(reported, ElementsAre("vidozev: invalid chunk name"));
  ASSERT_TRUE(got.ok());
  // The rest of hour 10 is abandoned; hour 11 is still listed.
  EXPECT_THAT(*got, ElementsAre("cam42/01/240305/10/240305100020.mp4",
                                "cam42/01/240305/11/240305110000.mp4"));
  EXPECT_THAT(traced, ElementsAre("3600 cam42/01/240305/10", "3600 cam42/01/240305/11"));
}

TEST(Walk, AFarEndStopsAfterACentury) {
  FakeLister l;
  l.keys = {"cam42/01/240305/10/240305100020.mp4"};
  Filter f = Window(At(2024, 3, 5, 10, 0, 0), Time::FromUnix(INT64_MAX / 4));
  Result<Names> got = WalkChunks(f, 100, l);
  ASSERT_TRUE(got.ok());
  // Listed once, although the prefix of March 2124 spells the same digits.
  EXPECT_THAT(*got, ElementsAre("cam42/01/240305/10/240305100020.mp4"));
  EXPECT_LT(l.asked.size(), 1300u);
  EXPECT_EQ(l.asked.back(), "cam42/01/2402");  // February 2124; March would repeat
  EXPECT_EQ(std::count(l.asked.begin(), l.asked.end(), "cam42/01/2403"), 1);
}

// 0001-01-01T00:00:00Z is also the instant that stands for "unset": a
// window starting there is still the month of January 0001, and the
// stream's other keys are listed once, by their own windows.
TEST(Walk, AWindowAtTheUnsetInstantListsItsMonth) {
  FakeLister l;
  l.keys = {"cam42/01/010105/10/010105100000.mp4", "cam42/01/240305/10/240305100000.mp4"};
  // Key years have two digits: the walk from December of year 0 lists
  // January 0001 as "0101" and March 0024 as "2403".
  Result<Names> got = WalkChunks(Window(At(0, 12, 20, 0, 0, 0), At(2030, 1, 1, 0, 0, 0)), 100, l);
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre("cam42/01/010105/10/010105100000.mp4",
                                "cam42/01/240305/10/240305100000.mp4"));
  ASSERT_GE(l.asked.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(l.asked.begin(), l.asked.begin() + 2),
              ElementsAre("cam42/01/0012", "cam42/01/0101"));
  // The prefix function itself keeps its rule for the unset instant.
  EXPECT_EQ(CreatePrefix("cam42", 1, Time(), timeGran::Mon), "cam42/01");
  EXPECT_EQ(CreateWindowPrefix("cam42", 1, Time(), timeGran::Mon), "cam42/01/0101");
}

// Unix times at the ends of the 64-bit range, as veskcli accepts them: the
// span, window steps and the century horizon stay within range, and the walk
// ends like any other.
TEST(Walk, TheEndsOfTheTimeRange) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const Time lo = Time::FromUnix(kMin), hi = Time::FromUnix(kMax);
  EXPECT_EQ(WalkGranularity(Window(lo, hi), lo), timeGran::Mon);
  EXPECT_EQ(WalkGranularity(Window(lo, lo), hi), timeGran::Hour);
  EXPECT_EQ(WalkGranularity(Window(hi, hi), Time::FromUnix(kMax - 18000)), timeGran::Hour);

  struct Step {
    int64_t from;
    timeGran g;
    int64_t want;
  } steps[] = {
      {kMin, timeGran::Hour, kMin + 3600 - 1792},  // kMin is 1792 s past an hour
      {kMin, timeGran::None, kMin + 3600 - 1792},
      {kMin, timeGran::Day, FromCivil(-292277022657, 1, 28, 0, 0, 0)},
      {kMin, timeGran::Mon, FromCivil(-292277022657, 2, 1, 0, 0, 0)},
      {kMax - 1, timeGran::Hour, kMax},  // past the range: its end
      {kMax, timeGran::Day, kMax},
      {kMax, timeGran::Mon, kMax},
      {FromCivil(292277026596, 12, 4, 14, 59, 59), timeGran::Hour,
       FromCivil(292277026596, 12, 4, 15, 0, 0)},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(NextWindow(Time::FromUnix(s.from), s.g).Unix(), s.want)
        << s.from << " " << static_cast<int64_t>(s.g);
  }

  // The whole range: one century of month windows from the first, in which
  // a chunk of 2024 is found once.
  FakeLister l;
  l.keys = {"cam42/01/240305/10/240305100020.mp4"};
  Result<Names> got = WalkChunks(Window(lo, hi), 100, l);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_THAT(*got, ElementsAre("cam42/01/240305/10/240305100020.mp4"));
  ASSERT_FALSE(l.asked.empty());
  EXPECT_EQ(l.asked.front(), "cam42/01/4301");
  EXPECT_EQ(l.asked.size(), 1200u);
  // A window at the very top of the range: one hour, then the end.
  l.asked.clear();
  ASSERT_TRUE(WalkChunks(Window(Time::FromUnix(kMax - 10), hi), 100, l).ok());
  EXPECT_THAT(l.asked, ElementsAre("cam42/01/961204/15"));
  // An open start at the top of the range: one listing of the stream.
  l.asked.clear();
  ASSERT_TRUE(WalkChunks(Window(Time(), hi), 100, l).ok());
  EXPECT_THAT(l.asked, ElementsAre("cam42/01"));
}

// A store of keys that answers on the walk's own threads, in pages of two
// names, each page one request, with a pause of 0 to 2 ms per request that
// differs from window to window so that windows finish out of order.
// Window prefixes are recorded as the store is asked, which need not be
// the order in which the walk started them. It
// counts the requests in flight and can fail a window or hold one back.
class ThreadedLister : public PrefixLister {
 public:
  explicit ThreadedLister(std::vector<std::string> k) : keys_(std::move(k)) {
    std::sort(keys_.begin(), keys_.end());
  }
  // The listing of `prefix` fails with `text` at its first request.
  std::map<std::string, std::string> failing;
  // The listing of `held` waits before its first request until `until` has
  // been listed or, with `until` empty, until a listing thread has ended.
  std::string held, until;

  Status ListNames(const std::string&, const std::string& prefix,
                   const std::function<Visit(const std::string&)>& visit) override {
    if (std::this_thread::get_id() != maker_) {
      thread_local ThreadEnd end;
      end.lister = this;
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      asked_.push_back(prefix);
      if (prefix == held) {
        changed_.wait(
            lock, [&] { return until.empty() ? threads_ended_ > 0 : listed_.count(until) > 0; });
      }
    }
    const auto done = [&](Status st) {
      std::lock_guard<std::mutex> lock(mu_);
      listed_.insert(prefix);
      changed_.notify_all();
      return st;
    };
    std::vector<std::string> names;
    for (const auto& k : keys_) {
      if (k.rfind(prefix, 0) == 0) names.push_back(k);
    }
    for (size_t at = 0; at == 0 || at < names.size(); at += 2) {
      Request(prefix);
      if (auto f = failing.find(prefix); f != failing.end()) {
        return done(Status(StatusCode::kRemote, f->second));
      }
      for (size_t i = at; i < std::min(at + 2, names.size()); ++i) {
        if (visit(names[i]) == Visit::kStop) return done(Status::OK());
      }
    }
    return done(Status::OK());
  }

  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }
  int max_in_flight() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_in_flight_;
  }

 private:
  // Notes the end of a listing thread (not the test's own).
  struct ThreadEnd {
    ThreadedLister* lister = nullptr;
    ~ThreadEnd() {
      std::lock_guard<std::mutex> lock(lister->mu_);
      ++lister->threads_ended_;
      lister->changed_.notify_all();
    }
  };

  void Request(const std::string& prefix) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::hash<std::string>()(prefix) % 2000));
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
  }

  std::vector<std::string> keys_;
  const std::thread::id maker_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> asked_;
  std::set<std::string> listed_;
  int threads_ended_ = 0;
  int in_flight_ = 0, max_in_flight_ = 0;
};

// Everything a caller sees of one walk.
struct Seen {
  bool ok;
  std::string error;
  Names names;
  std::vector<std::string> lines;  // diagnostics and before_window, in order
  std::vector<std::string> asked;
};

Seen WalkWith(ThreadedLister& l, const Filter& f, int limit, BadChunkName bad, int windows) {
  Seen s;
  WalkOptions opts;
  opts.bad_name = bad;
  opts.windows = windows;
  opts.diagnostics = [&](std::string_view line) { s.lines.emplace_back(line); };
  opts.before_window = [&](Time, timeGran, const std::string& p) { s.lines.push_back("> " + p); };
  Result<Names> got = WalkChunks(f, limit, l, opts);
  s.ok = got.ok();
  if (got.ok()) s.names = *got;
  if (!got.ok()) s.error = got.status().message();
  s.asked = l.asked();
  return s;
}

// Keys every three hours from 2024-03-01 to 2024-03-10 (eight a day, four
// requests), with names that are no chunk keys at the start of 3 March and
// just before 21:00 of 2 March.
std::vector<std::string> NineDays() {
  std::vector<std::string> keys;
  for (int64_t t = FromCivil(2024, 3, 1, 0, 0, 0); t < FromCivil(2024, 3, 10, 0, 0, 0);
       t += 3 * 3600) {
    ChunkId c;
    c.Objid = "cam42";
    c.StreamNum = 1;
    c.Time = Time::FromUnix(t);
    c.Codec = "mp4";
    keys.push_back(CreateChunkPath(c));
  }
  return keys;
}

// With windows listed at once, in any order of answers, the caller sees
// what one window after another gives: the same names in the same order,
// the same limit and early stop, the same failures and diagnostics, and
// the windows it asks for begin with those it asked for one at a time.
TEST(ConcurrentWalk, GivesWhatOneWindowAfterAnotherGives) {
  const std::vector<std::string> bad_keys = {"cam42/01/240303/00/0bad", "cam42/01/240302/21/0bad"};
  struct Case {
    const char* what;
    Time from, to;
    int limit;
    std::vector<std::string> bad;  // of bad_keys
    std::string failing;           // a window whose listing fails
  } cases[] = {
      {"day windows", At(2024, 3, 1, 0, 0, 0), At(2024, 3, 9, 23, 0, 0), 1000, {}, ""},
      {"month, day and hour windows",
       At(2024, 2, 1, 7, 0, 0),
       At(2024, 3, 9, 22, 0, 0),
       1000,
       {},
       ""},
      {"hour windows", At(2024, 3, 4, 1, 0, 0), At(2024, 3, 4, 5, 59, 0), 1000, {}, ""},
      {"open start", Time(), At(2024, 3, 9, 0, 0, 0), 1000, {}, ""},
      {"limit inside a window", At(2024, 3, 1, 0, 0, 0), At(2024, 3, 9, 23, 0, 0), 13, {}, ""},
      {"limit at a window's end", At(2024, 3, 1, 0, 0, 0), At(2024, 3, 9, 23, 0, 0), 16, {}, ""},
      {"limit at a window's end, a bad name next",
       At(2024, 3, 1, 0, 0, 0),
       At(2024, 3, 9, 23, 0, 0),
       16,
       {bad_keys[0]},
       ""},
      {"limit reached, a bad name next in the window",
       At(2024, 3, 1, 0, 0, 0),
       At(2024, 3, 9, 23, 0, 0),
       15,
       {bad_keys[1]},
       ""},
      {"bad names", At(2024, 3, 1, 0, 0, 0), At(2024, 3, 9, 23, 0, 0), 1000, bad_keys, ""},
      {"a failing window",
       At(2024, 3, 1, 0, 0, 0),
       At(2024, 3, 9, 23, 0, 0),
       1000,
       {},
       "cam42/01/240305"},
      {"a failing window after the limit",
       At(2024, 3, 1, 0, 0, 0),
       At(2024, 3, 9, 23, 0, 0),
       16,
       {},
       "cam42/01/240305"},
      {"a failing window after a bad name",
       At(2024, 3, 1, 0, 0, 0),
       At(2024, 3, 9, 23, 0, 0),
       1000,
       {bad_keys[0]},
       "cam42/01/240305"},
  };
  for (const Case& c : cases) {
    for (BadChunkName mode :
         {BadChunkName::kFail, BadChunkName::kPrintAndFail, BadChunkName::kPrintAndSkipWindow}) {
      std::vector<std::string> keys = NineDays();
      keys.insert(keys.end(), c.bad.begin(), c.bad.end());
      Seen one, many;
      for (int windows : {1, 8}) {
        ThreadedLister l(keys);
        if (!c.failing.empty()) l.failing[c.failing] = "listing failed";
        (windows == 1 ? one : many) = WalkWith(l, Window(c.from, c.to), c.limit, mode, windows);
        EXPECT_LE(l.max_in_flight(), windows) << c.what;
      }
      const std::string what = std::string(c.what) + ", mode " + std::to_string(int(mode));
      EXPECT_EQ(many.ok, one.ok) << what;
      EXPECT_EQ(many.error, one.error) << what;
      EXPECT_EQ(many.names, one.names) << what;
      EXPECT_EQ(many.lines, one.lines) << what;
      // Threads may reach the store in another order than they took the
      // windows in.
      const std::set<std::string> asked_one(one.asked.begin(), one.asked.end());
      const std::set<std::string> asked_many(many.asked.begin(), many.asked.end());
      EXPECT_TRUE(
          std::includes(asked_many.begin(), asked_many.end(), asked_one.begin(), asked_one.end()))
          << what;
    }
  }
  // The cases show what they are meant to (one window after another).
  ThreadedLister l(NineDays());
  Seen s = WalkWith(l, Window(At(2024, 3, 1, 0, 0, 0), At(2024, 3, 9, 23, 0, 0)), 16,
                    BadChunkName::kFail, 1);
  EXPECT_EQ(s.asked, Names({"cam42/01/240301", "cam42/01/240302"}));
}

TEST(ConcurrentWalk, LaterWindowsAnsweringFirstAreHandedOnInOrder) {
  ThreadedLister l(NineDays());
  // The first day's answer waits until the second day has been listed.
  l.held = "cam42/01/240301";
  l.until = "cam42/01/240302";
  Seen s = WalkWith(l, Window(At(2024, 3, 1, 0, 0, 0), At(2024, 3, 2, 23, 0, 0)), 1000,
                    BadChunkName::kFail, 2);
  ASSERT_TRUE(s.ok) << s.error;
  const Names keys = NineDays();
  EXPECT_EQ(s.names, Names(keys.begin(), keys.begin() + 16));
}

// The first day is held until a listing thread has ended, so that the
// second day ends the walk while the first is still being listed: no
// third window may start after it. The two threads may reach the store in
// either order.
TEST(ConcurrentWalk, NoWindowStartsAfterOneThatEndsTheWalk) {
  const Filter f = Window(At(2024, 3, 1, 0, 0, 0), At(2024, 3, 9, 23, 0, 0));
  const Names first_two = {"cam42/01/240301", "cam42/01/240302"};
  {
    ThreadedLister l(NineDays());
    l.held = "cam42/01/240301";
    l.failing["cam42/01/240302"] = "listing failed";
    Seen s = WalkWith(l, f, 1000, BadChunkName::kFail, 2);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, "listing failed");
    EXPECT_THAT(s.names, IsEmpty());
    EXPECT_THAT(s.asked, UnorderedElementsAreArray(first_two)) << "failed listing";
  }
  {
    std::vector<std::string> keys = NineDays();
    keys.push_back("cam42/01/240302/00/0bad");
    ThreadedLister l(keys);
    l.held = "cam42/01/240301";
    Seen s = WalkWith(l, f, 1000, BadChunkName::kPrintAndFail, 2);
    EXPECT_EQ(s.error, "vidozev: invalid chunk name");
    EXPECT_THAT(s.asked, UnorderedElementsAreArray(first_two)) << "bad name";
    // A name that only abandons its window does not end the walk.
    ThreadedLister skip(keys);
    skip.held = "cam42/01/240301";
    s = WalkWith(skip, f, 1000, BadChunkName::kPrintAndSkipWindow, 2);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.asked.size(), 9u);
  }
  {
    // The second day alone fills the limit: the walk cannot need a third.
    ThreadedLister l(NineDays());
    l.held = "cam42/01/240301";
    Seen s = WalkWith(l, f, 8, BadChunkName::kFail, 2);
    ASSERT_TRUE(s.ok);
    const Names keys = NineDays();
    EXPECT_EQ(s.names, Names(keys.begin(), keys.begin() + 8));
    EXPECT_THAT(s.asked, UnorderedElementsAreArray(first_two)) << "limit";
  }
}

TEST(ConcurrentWalk, NeverMoreRequestsInFlightThanWindows) {
  // 40 days: a month window, then ten day windows.
  for (int windows : {2, 3, 8}) {
    ThreadedLister l(NineDays());
    Seen s = WalkWith(l, Window(At(2024, 2, 1, 0, 0, 0), At(2024, 3, 11, 0, 0, 0)), 1000,
                      BadChunkName::kFail, windows);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.names.size(), NineDays().size());
    EXPECT_LE(l.max_in_flight(), windows);
  }
}

TEST(Walk, ListWindowsSetting) {
  struct Case {
    std::optional<int> option;
    const char* env;  // nullptr: unset
    int want;
  } cases[] = {
      {std::nullopt, nullptr, kDefaultListWindows},
      {std::nullopt, "1", 1},
      {std::nullopt, "16", 16},
      {std::nullopt, "1000", kMaxListWindows},
      {std::nullopt, "0", kDefaultListWindows},
      {std::nullopt, "-3", kDefaultListWindows},
      {std::nullopt, "four", kDefaultListWindows},
      {std::nullopt, "", kDefaultListWindows},
      {2, "16", 2},
  };
  for (const Case& c : cases) {
    StoreOptions o;
    o.list_windows = c.option;
    std::map<std::string, std::string> vars;
    if (c.env != nullptr) vars.emplace("STORAGE_LIST_WINDOWS", c.env);
    const EnvLookup env = testing::MapEnv(std::move(vars));
    EXPECT_EQ(o.ListWindows(env), c.want) << (c.env ? c.env : "unset");
  }
}

TEST(Walk, ChunksUpTo) {
  Result<Names> kept =
      ChunksUpTo({"a/240305100000.mp4", "a/240305100001.mp4"}, At(2024, 3, 5, 10, 0, 0));
  ASSERT_TRUE(kept.ok());
  EXPECT_THAT(*kept, ElementsAre("a/240305100000.mp4"));
  EXPECT_FALSE(ChunksUpTo({"a/240305100000.mp4", "short"}, At(2024, 3, 5, 10, 0, 0)).ok());
}

}  // namespace
}  // namespace vesk
