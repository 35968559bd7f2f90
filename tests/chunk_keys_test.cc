/*
 * Checks how chunk times become storage keys and how keys are read back, along with the calendar
 * arithmetic, masks, time windows and temporary names around them. Most tests walk a table of
 * inputs and wanted results, and none needs a storage server. Wanted times are mostly built with
 * At, which relies on FromCivil, so a fault there could shift both sides of a comparison.
 * FromCivil is therefore also compared with internal::FromCivilWide and with literal Unix times.
 * FixedClock replaces the system clock where the current hour is part of the result.
 */
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "vesk/chunk/keys.h"
#include "vesk/chunk/mask.h"

namespace vesk {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Fields outside their usual range are allowed, because FromCivil carries them over: the tables
// below use month 23 and hour 67.
Time At(int64_t y, int mo, int d, int h, int mi, int s) {
  return Time::FromUnix(FromCivil(y, mo, d, h, mi, s));
}

// Gives the same time on every call, so two names made with it can differ only by something other
// than the clock.
class FixedClock : public Clock {
 public:
  explicit FixedClock(Time t) : t_(t) {}
  Time Now() const override { return t_; }

 private:
  Time t_;
};

// The key is object, stream, yymmdd, hour, then the full yymmddhhmmss with the codec as extension.
TEST(ChunkKeys, CreateChunkPath) {
  struct Case {
    ChunkId chunk;
    std::string want;
  };
  ChunkId base;
  base.Objid = "cam42";
  base.StreamNum = 1;
  base.Time = At(2024, 3, 5, 7, 8, 9);
  base.Codec = "mp4";
  std::vector<Case> cases;
  cases.push_back({base, "cam42/01/240305/07/240305070809.mp4"});
  ChunkId c = base;
  // Two digits is the least width for the stream, not a limit, so 123 is written whole.
  c.StreamNum = 123;
  cases.push_back({c, "cam42/123/240305/07/240305070809.mp4"});
  c = base;
  c.StreamNum = 7;
  // Only the last two digits of the year are kept, so 2100 becomes 00. Such a key reads back as
  // the year 2000, as the reading test below shows.
  c.Time = At(2100, 12, 31, 23, 59, 59);
  cases.push_back({c, "cam42/07/001231/23/001231235959.mp4"});
  c = base;
  // The minus sign counts towards the width of two, which gives -3 and not -03.
  c.StreamNum = -3;
  cases.push_back({c, "cam42/-3/240305/07/240305070809.mp4"});
  c = base;
  // A chunk that has a name uses it as the whole key, and the other fields play no part.
  c.ChunkName = "a/b.bin";
  cases.push_back({c, "a/b.bin"});
  // Empty fields are not left out: the empty object leaves a leading slash and the empty codec a
  // trailing dot.
  cases.push_back({ChunkId{}, "/00/010101/00/010101000000."});  // the unset time reads year 1
  c = base;
  c.Time = Time::FromUnix(0, 999999999);  // only whole seconds reach the key
  cases.push_back({c, "cam42/01/700101/00/700101000000.mp4"});
  for (const auto& tc : cases) EXPECT_EQ(CreateChunkPath(tc.chunk), tc.want);
}

// Each wanted prefix is the start of the matching chunk key. The month form stops inside the
// yymmdd part, so 2403 covers every day of March 2024. An unset time drops the time part whatever
// the granularity, while Unix time 0 counts as a real time and gives 700101.
TEST(ChunkKeys, CreatePrefix) {
  const Time t = At(2024, 3, 5, 7, 8, 9);
  struct Case {
    Time t;
    int64_t stream;
    timeGran g;
    std::string want;
  } cases[] = {
      {t, 1, timeGran::None, "cam42/01"},
      {t, 1, timeGran::Hour, "cam42/01/240305/07"},
      {t, 1, timeGran::Day, "cam42/01/240305"},
      {t, 1, timeGran::Mon, "cam42/01/2403"},
      {Time(), 1, timeGran::Hour, "cam42/01"},
      {Time(), 10, timeGran::Mon, "cam42/10"},
      {Time::FromUnix(0), 0, timeGran::Day, "cam42/00/700101"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreatePrefix("cam42", c.stream, c.t, c.g), c.want);
  }
  EXPECT_EQ(UTCTimeToChunkTime(t), "240305070809");
}

// Trailing slashes are ignored, then the first twelve characters of the last path part are read as
// six two-character fields. A part shorter than that is an error, but unreadable fields are not:
// they count as 0. In 0123456789ab the fields are 01, 23, 45, 67, 89 and ab, which gives year
// 2001, month 23, day 45, hour 67, minute 89 and second 0.
TEST(ChunkKeys, ChunkTimeToUTCTime) {
  struct Case {
    std::string name;
    bool ok;
    Time want;
  } cases[] = {
      {"cam42/01/240305/07/240305070809.mp4", true, At(2024, 3, 5, 7, 8, 9)},
      {"/data/b/cam42/01/240305/07/240305070809.mp4", true, At(2024, 3, 5, 7, 8, 9)},
      {"240305070809", true, At(2024, 3, 5, 7, 8, 9)},
      {"xx0305070809", true, At(2000, 3, 5, 7, 8, 9)},
      {"001231235959.mp4", true, At(2000, 12, 31, 23, 59, 59)},
      {"241305000060", true, At(2025, 1, 5, 0, 1, 0)},    // month 13, second 60
      {"240300000000", true, At(2024, 2, 29, 0, 0, 0)},   // day 0: last day of February
      {"+1-2030000000", true, At(2000, 10, 3, 0, 0, 0)},  // signed fields: month -2
      {"0123456789abcdef0123456789abcdef.mp4", true, At(2001, 23, 45, 67, 89, 0)},
      {"cam42/01/240305/07/240305070809.mp4///", true, At(2024, 3, 5, 7, 8, 9)},
      {"cam42/01/240305/07/2403", false, {}},
      {"", false, {}},
      {"////", false, {}},
  };
  for (const auto& c : cases) {
    Result<Time> got = ChunkTimeToUTCTime(c.name);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name << " gave " << FormatRFC3339(*got);
    } else {
      EXPECT_EQ(got.status().message(), "vidozev: invalid chunk name");
      EXPECT_EQ(got.status().code(), StatusCode::kInvalidChunkName);
    }
  }
}

// Every field of a key's time is read alone: whatever stands in one of the
// six places (digits, signs, anything else) counts as Go's Atoi reads it,
// with the other five unchanged, in a bare name and at the end of a path.
TEST(ChunkKeys, ChunkTimeFieldsReadAnyTwoCharacters) {
  // Each text must be exactly two characters, because it replaces one field in place, and none may
  // hold a slash, which would move the start of the last path part. The \xff literal is split so
  // that the following 0 is not taken into the hex escape, and the NUL case needs its explicit
  // length.
  const std::pair<std::string, int64_t> fields[] = {
      {"00", 0},
      {"07", 7},
      {"12", 12},
      {"29", 29},
      {"59", 59},
      {"99", 99},
      {"+1", 1},
      {"-1", -1},
      {"+9", 9},
      {"-9", -9},
      {"x1", 0},
      {"1x", 0},
      {" 1", 0},
      {"+-", 0},
      {"--", 0},
      {"-x", 0},
      {".0", 0},
      {":0", 0},
      {"0:", 0},
      {"\xff"
       "0",
       0},
      {std::string("0\0", 2), 0},
  };
  const int64_t base[6] = {24, 3, 5, 7, 8, 9};
  for (int at = 0; at < 6; ++at) {
    for (const auto& [text, value] : fields) {
      std::string name = "240305070809";
      // With at = 1 and "-1" the name becomes 24-105070809. Month -1 of 2024 is November 2023, so
      // the wanted time is 2023-11-05T07:08:09Z.
      name.replace(static_cast<size_t>(at) * 2, 2, text);
      int64_t f[6];
      std::copy(std::begin(base), std::end(base), f);
      f[at] = value;
      // Only the year has an offset, and it is added after the field is read: "-1" in the first
      // place means 1999.
      const Time want =
          Time::FromUnix(internal::FromCivilWide(f[0] + 2000, f[1], f[2], f[3], f[4], f[5]));
      for (const std::string& in : {name, name + ".mp4", "/data/b/cam42/01/240305/07/" + name}) {
        Result<Time> got = ChunkTimeToUTCTime(in);
        ASSERT_TRUE(got.ok()) << in;
        EXPECT_EQ(*got, want) << in << " gave " << FormatRFC3339(*got);
      }
    }
  }
}

// FromCivil computes fields of ordinary size in 64 bits and leaves the rest
// to the general computation: the two must agree at the calendar's edges
// (leap years of every kind, month and day carries in both directions) and
// on both sides of the hand-over.
TEST(ChunkKeys, FromCivilAgreesWithTheGeneralComputation) {
  // The tables hold values next to 2^31 in both directions beside the ordinary calendar edges.
  constexpr int64_t kEdge = int64_t{1} << 31;
  const int64_t years[] = {-kEdge - 1, -kEdge, -kEdge + 1, -401, -400, -1,   0,         1,
                           1582,       1899,   1900,       1969, 1970, 1999, 2000,      2001,
                           2024,       2099,   2100,       2101, 2400, 9999, kEdge - 1, kEdge};
  const int64_t months[] = {-kEdge, -kEdge + 1, -25, -13, -12, -11, -1, 0,  1,         2,
                            3,      11,         12,  13,  14,  24,  25, 99, kEdge - 1, kEdge};
  const int64_t days[] = {-kEdge, -kEdge + 1, -366, -1, 0,  1,   28,        29,   30,
                          31,     32,         59,   60, 99, 366, kEdge - 1, kEdge};
  const int64_t clock[] = {-kEdge, -kEdge + 1, -1, 0, 1, 23, 24, 59, 60, 99, kEdge - 1, kEdge};
  for (int64_t y : years) {
    for (int64_t mo : months) {
      for (int64_t d : days) {
        for (int64_t c : clock) {
          // Each clock value is tried alone as hour, minute and second, then in all three at once
          // so that their carries add up.
          const int64_t hms[][3] = {{c, 0, 0}, {0, c, 0}, {0, 0, c}, {c, c, c}};
          for (const auto& t : hms) {
            const int64_t got = FromCivil(y, mo, d, t[0], t[1], t[2]);
            const int64_t want = internal::FromCivilWide(y, mo, d, t[0], t[1], t[2]);
            // The loops make 391,680 comparisons, so text is built only on a mismatch, and FAIL
            // leaves the test at the first one.
            if (got != want) {
              FAIL() << y << "-" << mo << "-" << d << " " << t[0] << ":" << t[1] << ":" << t[2]
                     << " gave " << got << ", want " << want;
            }
          }
        }
      }
    }
  }
}

TEST(ChunkKeys, NormalisationMatchesTheCalendar) {
  EXPECT_EQ(FromCivil(2024, 13, 5, 0, 0, 60), FromCivil(2025, 1, 5, 0, 1, 0));
  EXPECT_EQ(FromCivil(2024, 3, 0, 0, 0, 0), FromCivil(2024, 2, 29, 0, 0, 0));
  EXPECT_EQ(FromCivil(2024, 0, 1, 0, 0, 0), FromCivil(2023, 12, 1, 0, 0, 0));
  // The marker for an unset time is itself a calendar instant, midnight on 1 January of year 1,
  // which is why the empty ChunkId above gets 010101 in its key.
  EXPECT_EQ(FromCivil(1, 1, 1, 0, 0, 0), Time::kUnsetUnix);
  EXPECT_EQ(FromCivil(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
}

// Unix times at the ends of the 64-bit range (veskcli accepts any) have
// calendar fields and keys like any other time, and calendar fields that
// lie past the range give its nearest end.
TEST(ChunkKeys, ExtremeTimes) {
  // The two year digits in a key are never negative: year -292277022657 leaves -57 after division
  // by 100, and the key holds 43. The row for kMin + 1 shows that neighbouring seconds stay
  // distinct at the very end of the range.
  struct Case {
    int64_t unix;
    CivilTime civil;
    const char* key;
  } cases[] = {
      {kMax, {292277026596, 12, 4, 15, 30, 7}, "cam42/01/961204/15/961204153007.mp4"},
      {kMin, {-292277022657, 1, 27, 8, 29, 52}, "cam42/01/430127/08/430127082952.mp4"},
      {kMin + 1, {-292277022657, 1, 27, 8, 29, 53}, "cam42/01/430127/08/430127082953.mp4"},
      {-1, {1969, 12, 31, 23, 59, 59}, "cam42/01/691231/23/691231235959.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    const CivilTime got = ToCivil(c.unix);
    EXPECT_EQ(std::make_tuple(got.year, got.month, got.day, got.hour, got.minute, got.second),
              std::make_tuple(c.civil.year, c.civil.month, c.civil.day, c.civil.hour,
                              c.civil.minute, c.civil.second));
    // Converting back must give the same second, with no clamping, even at kMin and kMax.
    EXPECT_EQ(FromCivil(got.year, got.month, got.day, got.hour, got.minute, got.second), c.unix);
    ChunkId chunk;
    chunk.Objid = "cam42";
    chunk.StreamNum = 1;
    chunk.Time = Time::FromUnix(c.unix);
    chunk.Codec = "mp4";
    EXPECT_EQ(CreateChunkPath(chunk), c.key);
    // Thirteen characters of the key reach to the end of the month, as in cam42/01/9612.
    EXPECT_EQ(CreatePrefix("cam42", 1, chunk.Time, timeGran::Mon),
              std::string(c.key).substr(0, 13));
  }
  // The limit applies to the final sum and not to its parts. In the last row the hours alone,
  // added to the 2024 date, pass kMax, but the negative seconds cancel them and the exact date
  // must come out. In the first row a single second past the range already gives kMax.
  struct Clamped {
    int64_t y, mo, d, h, mi, s;
    int64_t want;
  } clamped[] = {
      {292277026596, 12, 4, 15, 30, 8, kMax},
      {-292277022657, 1, 27, 8, 29, 51, kMin},
      {kMax, kMax, kMax, kMax, kMax, kMax, kMax},
      {kMin, kMin, kMin, kMin, kMin, kMin, kMin},
      {2024, kMin, 1, 0, 0, 0, kMin},
      {2024, 1, kMax, 0, 0, 0, kMax},
      {1970, 1, 1, 0, 0, kMin, kMin},
      {1969, 12, 31, 23, 59, kMin, kMin},  // one second before the range
      {2024, 1, 1, 0, 0, kMin, kMin + 1704067200},
      // Fields that offset each other stay exact.
      {2024, 1, 1, kMax / 3600, 0, -(kMax / 3600) * 3600, FromCivil(2024, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : clamped) {
    EXPECT_EQ(FromCivil(c.y, c.mo, c.d, c.h, c.mi, c.s), c.want) << c.y << " " << c.mo;
  }
}

// The wanted prefix is the text before the last slash, less one more character: cam42/01/2403*
// gives cam42/01 and then cam42/0. It is wider than the mask, since it also covers cam42/02, so a
// name with this prefix need not match the mask.
TEST(ChunkKeys, GetPrefixFromMask) {
  std::pair<const char*, const char*> cases[] = {
      {"tmp/123/456/*", "tmp/123/45"},
      {"cam42/01/2403*", "cam42/0"},
      {"*", ""},
      {"a/x*", ""},
      {"/*", ""},
      {"//", ""},
      {"ab/c", "a"},
      {"", ""},
  };
  for (const auto& [mask, want] : cases) EXPECT_EQ(GetPrefixFromMask(mask), want) << mask;
}

// A mask works as a regular expression in which * stands for any run of characters, while the dot,
// brackets, parenthesis and backslash in these rows are literal. A plus sign and a leading ^ keep
// their regex meaning. The match may start anywhere in the name unless ^ ties it to the front, so
// a+b finds aab inside xaab.
TEST(ChunkKeys, FilterNameByMask) {
  struct Case {
    const char* mask;
    const char* name;
    bool want;
  } cases[] = {
      {"01/2403*", "cam42/01/240305/07/240305070809.mp4", true},  // unanchored
      {"a+b", "xaab", true},                                      // "+" is an operator
      {"a.b", "axb", false},                                      // "." is literal
      {"a.b", "a.b", true},
      {"(", "(", true},
      {"[x]", "x", false},
      {"[x]", "a[x]b", true},
      {"a\\d", "a\\d", true},  // a backslash is literal
      {"a\\d", "a1", false},
      {"cam*/01/*", "cam42/01/x", true},
      {"cam*/01/*", "cam42/02/x", false},
      {"^cam", "xcam", false},
  };
  for (const auto& c : cases) {
    Result<bool> got = FilterNameByMask(c.mask, c.name);
    ASSERT_TRUE(got.ok()) << c.mask << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.mask << " vs " << c.name;
  }
  // Since braces, plus and question mark stay operators, a mask can be malformed. That must come
  // back as an error and not as a plain "no match".
  for (const char* bad : {"a{2,1}", "x++", "?a"}) {
    Result<bool> got = FilterNameByMask(bad, "a");
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_NE(got.status().message().find("error parsing regexp"), std::string::npos);
  }
}

// Both bounds are exclusive, and a bound of 0 leaves that side open. Fractions of a second count:
// with 100 and 200 as bounds, 100 is outside but 100.5 is inside. The rows at kMin and kMax need
// seconds and nanoseconds compared without folding them into one 64-bit count, which would
// overflow.
TEST(ChunkKeys, CheckFileTime) {
  struct Case {
    int64_t from, to;
    Time t;
    bool want;
  } cases[] = {
      {100, 200, Time::FromUnix(100), false},
      {100, 200, Time::FromUnix(200), false},
      {100, 200, Time::FromUnix(100, 500000000), true},
      {100, 200, Time::FromUnix(199, 999999999), true},
      {0, 200, Time(), true},
      {100, 0, Time::FromUnix(1 << 30), true},
      {0, 0, Time::FromUnix(-5), true},
      {kMin, kMax, At(2024, 3, 5, 7, 8, 9), true},
      {kMin, kMax, Time::FromUnix(kMax), false},
      {kMin, kMax, Time::FromUnix(kMin, 1), true},
      {kMax, 0, Time::FromUnix(kMax, 999999999), true},
      {kMax, 0, Time::FromUnix(kMax), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFileTime(c.from, c.to, c.t), c.want) << c.from << " " << c.to << " " << c.t.sec;
  }
}

TEST(ChunkKeys, TemporaryNames) {
  // Hours since the epoch, truncated: 2024-03-05T07:59:59Z is hour 474895.
  const FixedClock clock(At(2024, 3, 5, 7, 59, 59));
  const std::string folder = CreateTmpFolder(clock);
  ASSERT_EQ(folder.rfind("tmp/474895/", 0), 0u) << folder;
  // The clock has not moved between the two calls, so the part after the hour has to differ by
  // itself.
  EXPECT_NE(CreateTmpFolder(clock), folder);
  // Second 3599 still belongs to hour 0, so the hour is cut off and not rounded.
  EXPECT_EQ(CreateTmpFolder(FixedClock(Time::FromUnix(3599))).rfind("tmp/0/", 0), 0u);
  // Without a clock, the system's: the hour at the call or just after it.
  const int64_t before = Time::Now().sec / 3600;
  // Reading the hour before and after the call keeps the test steady when the hour turns in
  // between, for either value is accepted.
  const std::string now = CreateTmpFolder();
  const int64_t after = Time::Now().sec / 3600;
  EXPECT_TRUE(now.rfind("tmp/" + std::to_string(before) + "/", 0) == 0 ||
              now.rfind("tmp/" + std::to_string(after) + "/", 0) == 0)
      << now;
  const std::string file = CreateTmpFile(folder);
  ASSERT_EQ(file.rfind(folder + "/", 0), 0u);
  // The folder comes without a trailing slash, so one extra character is skipped to reach the
  // drawn part, which must be digits only.
  const std::string draw = file.substr(folder.size() + 1);
  EXPECT_FALSE(draw.empty());
  EXPECT_EQ(draw.find_first_not_of("0123456789"), std::string::npos) << draw;
}

}  // namespace
}  // namespace vesk
