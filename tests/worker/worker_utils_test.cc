/*
 * Pins the exact text and numbers produced by the worker's conversion helpers for times,
 * durations, JSON integers, UUIDs, Influx lines and Postgres literals. The tests share no state,
 * and several loop over tables of input and expected result. Influx lines are built in a fixed
 * order: a point is opened on a caller-owned batch string, tagged, then finished.
 */
#include <regex>

#include <gtest/gtest.h>

#include "worker/db/influx.h"
#include "worker/db/postgres.h"
#include "worker/store/vesk/utils.h"

namespace vesk::worker {
namespace {

TEST(StrTimeUnix, Rfc3339InUtc) {
  EXPECT_EQ(strTimeUnix(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(strTimeUnix(1614834367), "2021-03-04T05:06:07Z");
  // Times before the epoch must round down, not toward zero, for the clock fields to come out as
  // 23:59:59.
  EXPECT_EQ(strTimeUnix(-1), "1969-12-31T23:59:59Z");
}

TEST(ParseInt64, Table) {
  // Out-of-range JSON numbers clamp to the int64 limits, whereas an out-of-range digit string
  // gives 0. A fraction also gives 0 instead of being truncated.
  const std::vector<std::pair<Json, int64_t>> cases = {
      {Json(12), 12},
      {Json(-7), -7},
      {Json(12.5), 0},
      {Json(3.0e30), INT64_MAX},
      {Json(-3.0e30), INT64_MIN},
      {Json(uint64_t{18446744073709551615u}), INT64_MAX},
      {Json("42"), 42},
      {Json("+42"), 42},
      {Json("-42"), -42},
      {Json("x"), 0},
      {Json("4x"), 0},
      {Json(""), 0},
      {Json("99999999999999999999"), 0},
      {Json(true), 0},
      {Json(nullptr), 0},
      {Json::array({1}), 0},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(parseInt64(v), want) << v.dump();
}

TEST(FormatDuration, UnitSuffixesLargestFirst) {
  using std::chrono::nanoseconds;
  // Once a larger unit appears, the smaller ones are written even when zero, so 3600 s reads
  // 1h0m0s.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5\xc2\xb5s"},
      {850'000'000, "850ms"},
      {1'000'000'000, "1s"},
      {62'500'000'000, "1m2.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'500'000, "-1.5ms"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(FormatDuration(nanoseconds(ns)), want);
}

TEST(NewUUID, Version4Form) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(NewUUID(), form));
  EXPECT_NE(NewUUID(), NewUUID());
}

TEST(LinePoint, EscapesTagsAndRefusesWhatCannotBeCarried) {
  std::string batch = "kept\n";
  LinePoint a(&batch, "jobs");
  ASSERT_TRUE(a.Tag("objid", "a b,c=d").ok());
  // An empty value is accepted but leaves no tag in the line.
  ASSERT_TRUE(a.Tag("empty", "").ok());
  ASSERT_TRUE(a.Tag("utf8", "caf\xc3\xa9").ok());
  a.Finish("size", 12, 1700000000);
  EXPECT_EQ(batch, "kept\njobs,objid=a\\ b\\,c\\=d,utf8=caf\xc3\xa9 size=12i 1700000000\n");

  // A backslash is itself unless it would read as an escape.
  std::string literal = "kept\n";
  LinePoint l(&literal, "jobs");
  ASSERT_TRUE(l.Tag("objid", R"(a\"; DROP\x \\y)").ok());
  l.Finish("size", 1, 2);
  EXPECT_EQ(literal,
            "kept\n"
            R"(jobs,objid=a\";\ DROP\x\ \\y size=1i 2)"
            "\n");

  // Line breaks would split the record, a backslash at the end or before a comma, space or equals
  // sign would read as an escape, and the last three are invalid UTF-8.
  for (const char* bad :
       {"x\ny", "x\ry", "x\\", "x\\,y", "x\\ y", "x\\=y", "\xff", "\xc3", "\xed\xa0\x80"}) {
    std::string b = "kept\n";
    LinePoint p(&b, "jobs");
    ASSERT_TRUE(p.Tag("realmid", "r").ok());
    EXPECT_FALSE(p.Tag("objid", bad).ok()) << bad;
    // A refused tag leaves no partial line behind, even though realmid was already accepted.
    EXPECT_EQ(b, "kept\n") << bad;
  }
}

TEST(PgArrayLiteral, QuotesEveryElement) {
  EXPECT_EQ(PgArrayLiteral({}), "{}");
  // Quoting keeps an empty string distinct from an empty array, and braces and commas literal.
  EXPECT_EQ(PgArrayLiteral({"a", "b\"c", "d\\e\\", "", "{x,y}"}),
            R"({"a","b\"c","d\\e\\","","{x,y}"})");
}

TEST(ParsePgTimestamp, Forms) {
  struct Case {
    std::string in;
    int64_t sec;
    int32_t nsec;
  };
  const int64_t base = FromCivil(2024, 1, 2, 3, 4, 5);
  // The offset is subtracted to reach UTC: +02 gives base - 7200, -05:30 gives base + 19800.
  const std::vector<Case> cases = {
      {"2024-01-02 03:04:05", base, 0},
      {"2024-01-02 03:04:05.5", base, 500000000},
      {"2024-01-02 03:04:05.123456", base, 123456000},
      {"2024-01-02 03:04:05+02", base - 7200, 0},
      {"2024-01-02 03:04:05.25-05:30", base + 19800, 250000000},
      {"2024-01-02 03:04:05+00:00:36", base - 36, 0},
  };
  for (const Case& tc : cases) {
    Result<Time> t = ParsePgTimestamp(tc.in);
    ASSERT_TRUE(t.ok()) << tc.in;
    EXPECT_TRUE(ReadsAsPgTimestamp(tc.in)) << tc.in;
    EXPECT_EQ(t->sec, tc.sec) << tc.in;
    EXPECT_EQ(t->nsec, tc.nsec) << tc.in;
  }
  for (const char* bad : {"", "2024-01-02", "2024-01-02T03:04:05", "x024-01-02 03:04:05"}) {
    EXPECT_FALSE(ParsePgTimestamp(bad).ok()) << bad;
    EXPECT_FALSE(ReadsAsPgTimestamp(bad)) << bad;
  }
}

}  // namespace
}  // namespace vesk::worker
