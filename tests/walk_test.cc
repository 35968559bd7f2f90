#include "vesk/storage/walk.h"

#include <cstdint>
#include <limits>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk/chunk/keys.h"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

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

TEST(Walk, ChunksUpTo) {
  Result<Names> kept =
      ChunksUpTo({"a/240305100000.mp4", "a/240305100001.mp4"}, At(2024, 3, 5, 10, 0, 0));
  ASSERT_TRUE(kept.ok());
  EXPECT_THAT(*kept, ElementsAre("a/240305100000.mp4"));
  EXPECT_FALSE(ChunksUpTo({"a/240305100000.mp4", "short"}, At(2024, 3, 5, 10, 0, 0)).ok());
}

}  // namespace
}  // namespace vesk
