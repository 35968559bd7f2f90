// Bandwidth reports end to end: cache rows, realm usage keys in Redis and
// the 10-minute aggregates.
#include <tuple>

#include <fmt/format.h>

#include "worker_fixture.h"

namespace vesk::worker::testing {
namespace {

// Realm ids in this file are well-formed UUIDs because realm_usage keys its rows by uuid and
// vesk_realm_stream_usage takes uuid[]. A short id such as "r1" would fail the cast there.
constexpr char kRealm[] = "6f1c2a9e-8a3b-4c2d-9e1f-0a1b2c3d4e5f";
constexpr char kRealm2[] = "0b7e9c1d-2f3a-4b5c-8d6e-7f8091a2b3c4";

// Seeds two objects of one realm and one object without a realm, then starts the service without
// proxies. Since a and b share kRealm, their bytes count towards the same Redis key, while n gets
// cache rows but no usage key.
class BandwidthTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // A skip in the base SetUp returns from that function alone. Without this check the INSERT
    // would run with no database configured.
    if (IsSkipped()) return;
    Sql(fmt::format("INSERT INTO _objs (obj, realm) VALUES ('a','{0}'), ('b','{0}'), ('n', NULL)",
                    kRealm));
    Start();
  }

  // Renders each cached row as "objid ts bytes", sorted so that comparisons don't depend on
  // insertion order.
  std::vector<std::string> CacheRows() {
    std::vector<std::string> out;
    for (const auto& row : Sql("SELECT objid, ts, bytes FROM vesk_bw_cache ORDER BY objid, ts")) {
      out.push_back(fmt::format("{} {} {}", row[0].c_str(), row[1].c_str(), row[2].c_str()));
    }
    return out;
  }
  // Returns nullopt for a key that doesn't exist, which keeps it apart from a key holding an empty
  // string.
  std::optional<std::string> Key(const std::string& key) {
    auto r = redis().Command({"GET", key});
    EXPECT_TRUE(r.ok());
    if (!r.ok() || r->nil()) return std::nullopt;
    return r->str;
  }
};

TEST_F(BandwidthTest, ReportIncreasesAnExistingRealmKey) {
  // With the key already present, the report adds whole KiB to it: 2048 + 1023 = 3071 bytes make 2
  // KiB, so 10 becomes 12. The time 1705312800 is 2024-01-15 10:00:00 UTC.
  ASSERT_TRUE(redis().Command({"SET", std::string("realmstreamusg:") + kRealm, "10"}).ok());
  Answer a = Post("/reportBandwidth", R"({"time":1705312800,"stat":[{"a":2048,"b":1023}]})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(CacheRows(),
            (std::vector<std::string>{"a 2024-01-15 10:00:00 2048", "b 2024-01-15 10:00:00 1023"}));
  EXPECT_EQ(Key(std::string("realmstreamusg:") + kRealm), "12");
  // The period start is stored along with a usage fetched from the database. An increase of an
  // existing key needs no fetch, so this key stays absent.
  EXPECT_FALSE(Key("realmstreamusg:periodstart:"));
  EXPECT_TRUE(log_.WaitFor(fmt::format("Stream usage for realm {} already in cache", kRealm), 1s));
}

TEST_F(BandwidthTest, ReportFetchesAMissingRealmKeyFromTheDatabase) {
  // SetUp flushed Redis, so the usage key is missing and the service stores the database's figure
  // as it is: 500, without adding the 2 KiB of this report. 1704067200 is the period start,
  // 2024-01-01 00:00:00 UTC.
  Sql(fmt::format("INSERT INTO realm_usage VALUES ('{}', 500, '2024-01-01 00:00:00')", kRealm));
  Answer a = Post("/reportBandwidth", R"({"time":5,"stat":[{"a":2048,"b":1023,"n":4096}]})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(CacheRows().size(), 3u);  // the object without a realm too
  EXPECT_EQ(Key(std::string("realmstreamusg:") + kRealm), "500");
  EXPECT_EQ(Key("realmstreamusg:periodstart:"), "1704067200");
  EXPECT_TRUE(
      log_.WaitFor(fmt::format("Stream usage for realm {} is missing. Fetch from DB", kRealm), 1s));

  // The next report finds the key and adds its own KiB.
  a = Post("/reportBandwidth", R"({"time":6,"stat":[{"a":4096}]})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(Key(std::string("realmstreamusg:") + kRealm), "504");
}

TEST_F(BandwidthTest, LaterMapsWinAndRealmsAreRememberedForTheProcess) {
  // The maps in "stat" are merged in order and a null entry is skipped, so a ends at 300 and gets
  // a single row rather than one per map.
  Answer a = Post("/reportBandwidth", R"({"time":7,"stat":[{"a":100},null,{"a":300}]})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(CacheRows(), (std::vector<std::string>{"a 1970-01-01 00:00:07 300"}));

  // The realm of "a" was read once; moving the object changes nothing for
  // this process.
  Sql(fmt::format("UPDATE _objs SET realm = '{}' WHERE obj = 'a'", kRealm2));
  // Setting the key to 0 puts the next report on the increase path. Its 10240 bytes are 10 KiB,
  // and they land on the realm remembered from the first report, not on the one now in _objs.
  ASSERT_TRUE(redis().Command({"SET", std::string("realmstreamusg:") + kRealm, "0"}).ok());
  ASSERT_EQ(Post("/reportBandwidth", R"({"time":8,"stat":[{"a":10240}]})").status, 200);
  EXPECT_EQ(Key(std::string("realmstreamusg:") + kRealm), "10");
  EXPECT_FALSE(Key(std::string("realmstreamusg:") + kRealm2));
}

TEST_F(BandwidthTest, EmptyReportTouchesNothing) {
  // With the table gone an insert would fail, so a 200 shows that an empty or absent "stat" ends
  // before the cache is written.
  Sql("DROP TABLE vesk_bw_cache");
  EXPECT_EQ(Post("/reportBandwidth", R"({"time":5,"stat":[]})").status, 200);
  EXPECT_EQ(Post("/reportBandwidth", R"({"time":5})").status, 200);
}

TEST_F(BandwidthTest, ReportFailures) {
  Sql("DROP TABLE realm_usage CASCADE");
  // Dropping the table with CASCADE leaves this function in place, since PostgreSQL doesn't track
  // the tables named in a quoted SQL body. It has to be dropped separately.
  Sql("DROP FUNCTION vesk_realm_stream_usage");
  Answer a = Post("/reportBandwidth", R"({"time":5,"stat":[{"a":2048}]})");
  EXPECT_EQ(a.status, 500);
  // rfind with position 0 can match at the very start only, so this checks a prefix and leaves the
  // server's own error text after it open.
  EXPECT_EQ(a.body["debug"]["message"].get<std::string>().rfind(
                "report bandwidth: get realm stream usage: ", 0),
            0u)
      << a.text;
  EXPECT_EQ(CacheRows().size(), 1u);  // committed before the usage was looked up

  // x and y haven't been reported before, so their realms must be read from _objs. Reporting a
  // again would not do, because its realm is already remembered by this process.
  Sql("DROP TABLE _objs");
  a = Post("/reportBandwidth", R"({"time":5,"stat":[{"x":1,"y":2}]})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["debug"]["message"].get<std::string>().rfind(
                "report bandwidth: get realms map for [x y]: ", 0),
            0u)
      << a.text;
}

// A database that cannot be reached fails the first step of each run.
TEST_F(BandwidthTest, UnreachableDatabaseFailsTheFirstStep) {
  // Replaces the service from SetUp with one that reaches its servers through proxies. The first
  // report must succeed, so that the later failures come from the cut and not from the setup.
  Start({0, true});
  ASSERT_EQ(Post("/reportBandwidth", R"({"time":5,"stat":[{"a":2048}]})").status, 200);
  pg_proxy_->Cut();
  for (const auto& [path, body, context] :
       {std::tuple{"/reportBandwidth", R"({"time":6,"stat":[{"a":1}]})", "report bandwidth"},
        std::tuple{"/statBandwidth", "", "stat bandwidth"}}) {
    Answer a = Post(path, body);
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(a.body["debug"]["message"].get<std::string>().rfind(
                  fmt::format("{}: begin transaction: ", context), 0),
              0u)
        << a.text;
  }
}

// Buckets start at full ten minutes. For a, 10:01:00 and 10:09:59 fall into 10:00 and give 1 + 2 =
// 3 MiB, while 10:10:00 opens the next bucket. Its 1048575 bytes are one short of a MiB and
// truncate to 0, yet the row is still written.
TEST_F(BandwidthTest, StatAggregatesTenMinuteBuckets) {
  EXPECT_EQ(Post("/statBandwidth", "").status, 200);  // empty cache
  EXPECT_EQ(Sql("SELECT * FROM vesk_bw_stat").size(), 0u);

  Sql("INSERT INTO vesk_bw_cache VALUES ('a','2024-01-15 10:01:00', 1048576), "
      "('a','2024-01-15 10:09:59', 2097152), ('a','2024-01-15 10:10:00', 1048575), "
      "('b','2024-01-15 10:05:00', 5242880)");
  EXPECT_EQ(Post("/statBandwidth", "").status, 200);
  std::vector<std::string> rows;
  for (const auto& r : Sql("SELECT objid, ts, mib FROM vesk_bw_stat ORDER BY objid, ts")) {
    rows.push_back(fmt::format("{} {} {}", r[0].c_str(), r[1].c_str(), r[2].c_str()));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"a 2024-01-15 10:00:00 3", "a 2024-01-15 10:10:00 0",
                                            "b 2024-01-15 10:00:00 5"}));
  // Aggregated rows are moved, not copied; left behind, they would be counted again by the next
  // run.
  EXPECT_TRUE(CacheRows().empty());
}

// Reports committed while aggregations run are either aggregated or still
// in the cache afterwards, never lost.
TEST_F(BandwidthTest, StatLosesNoConcurrentReport) {
  // This thread sends through the fixture's http_, so it is joined before the main thread posts
  // again.
  std::atomic<bool> stop{false};
  std::thread stats([&] {
    while (!stop) EXPECT_EQ(Post("/statBandwidth", "").status, 200);
  });
  constexpr int kReporters = 4;
  constexpr int kEach = 40;
  std::vector<std::thread> reporters;
  for (int t = 0; t < kReporters; ++t) {
    reporters.emplace_back([&] {
      // A client per reporter gives each its own connection, so reports really overlap with one
      // another and with the aggregation.
      httplib::Client c("127.0.0.1", service_->port());
      for (int i = 0; i < kEach; ++i) {
        auto r = c.Post("/vesk-worker/reportBandwidth",
                        R"({"time":1705312800,"stat":[{"n":1048576}]})", "application/json");
        EXPECT_TRUE(r && r->status == 200);
      }
    });
  }
  // The order matters: reporters finish first, then the aggregating thread stops, and one last run
  // moves whatever it left in the cache.
  for (auto& t : reporters) t.join();
  stop = true;
  stats.join();
  // 4 reporters with 40 reports of 1 MiB make 160 MiB. Using exact MiB keeps the sum the same
  // however the runs split the reports; smaller sizes would lose bytes to truncation.
  constexpr int kReports = kReporters * kEach;
  ASSERT_EQ(Post("/statBandwidth", "").status, 200);
  auto r = Sql("SELECT COALESCE(sum(mib),0)::bigint FROM vesk_bw_stat");
  // Each aggregate truncates whole MiB of what it moved: 1 MiB per report.
  EXPECT_EQ(r[0][0].as<int64_t>(), kReports);
}

}  // namespace
}  // namespace vesk::worker::testing
