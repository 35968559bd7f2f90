// GET /metrics read back with a small parser of the Prometheus text format
// 0.0.4: the registry's own text, then the worker's after known traffic.
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "worker/util/metrics.h"
#include "worker_fixture.h"

namespace vesk::worker::testing {
namespace {

using Labels = std::map<std::string, std::string>;

// One series line of a scrape. The name keeps its histogram suffix, such as t_seconds_bucket, and
// the label values are already unescaped. Labels is a sorted map, so two label sets compare equal
// whatever order the text lists them in. Parse() appends samples in the order of the text, which
// its bucket checks depend on.
struct Sample {
  std::string name;
  Labels labels;
  double value;
};

// One scrape, parsed. Every problem of the text is a test failure.
struct Exposition {
  // Both are keyed by family name, without a histogram suffix. Help text is kept as written,
  // escapes included.
  std::map<std::string, std::string> help, type;
  std::vector<Sample> samples;

  // The value of one series; NaN when it is absent.
  double Value(const std::string& name, const Labels& labels = {}) const {
    // The label set must match exactly: asking for a labelled series with fewer labels finds
    // nothing. NaN equals no number, so an EXPECT_EQ on an absent series fails instead of passing
    // as 0.
    for (const Sample& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nan("");
  }
  // Labels are ignored here: one series of that name is enough.
  bool Has(const std::string& name) const {
    for (const Sample& s : samples) {
      if (s.name == name) return true;
    }
    return false;
  }
};

// The family a sample belongs to: histogram samples carry a suffix.
std::string FamilyOf(const Exposition& e, const std::string& name) {
  // With t_seconds declared a histogram, t_seconds_bucket yields t_seconds. A counter whose own
  // name ends in _count keeps its full name, because no histogram is declared under the shortened
  // one. The answer depends on the TYPE line having been read already.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    if (name.size() > s.size() && name.ends_with(s)) {
      const std::string base = name.substr(0, name.size() - s.size());
      auto it = e.type.find(base);
      if (it != e.type.end() && it->second == "histogram") return base;
    }
  }
  return name;
}

// Reads `{a="x",b="y\"z"}` from text at i (just past the name).
bool ParseLabels(const std::string& text, size_t& i, Labels& out) {
  // A sample without labels, such as "t_gauge -1.5", is valid: i stays on the space and `out`
  // stays empty. After a label block, i ends just past the closing brace.
  if (i >= text.size() || text[i] != '{') return true;
  ++i;
  while (i < text.size() && text[i] != '}') {
    const size_t eq = text.find('=', i);
    if (eq == std::string::npos || eq + 1 >= text.size() || text[eq + 1] != '"') return false;
    const std::string key = text.substr(i, eq - i);
    std::string value;
    for (i = eq + 2; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') {
        if (++i >= text.size()) return false;
        if (text[i] == 'n') {
          value += '\n';
        } else if (text[i] == '\\' || text[i] == '"') {
          value += text[i];
        } else {
          return false;
        }
      } else {
        value += text[i];
      }
    }
    // Refuses a value without a closing quote, and a label name given twice, which emplace()
    // reports by not inserting.
    if (i >= text.size() || !out.emplace(key, value).second) return false;
    ++i;  // closing quote
    // The comma is optional to this parser, so one before the closing brace is accepted too.
    if (i < text.size() && text[i] == ',') ++i;
  }
  // The text ended before the closing brace.
  if (i >= text.size()) return false;
  ++i;
  return true;
}

// The infinities are matched in the spelling the format uses. stod() stops at the first character
// it can't use, so `used` exposes trailing text: "12 99" gives 2 against a size of 5 and fails.
double ParseValue(const std::string& v) {
  if (v == "+Inf") return INFINITY;
  if (v == "-Inf") return -INFINITY;
  size_t used = 0;
  const double d = std::stod(v, &used);
  EXPECT_EQ(used, v.size()) << v;
  return d;
}

// Goes through the text once, filing HELP and TYPE lines by family and turning the other non-empty
// lines into samples. The histogram checks wait until the end, since they need a family's buckets,
// sum and count together.
Exposition Parse(const std::string& text) {
  Exposition e;
  std::istringstream in(text);
  std::string line;
  std::set<std::string> seen_families;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are 7 characters long, so the family name starts at index 7 and runs to the
      // next space.
      const size_t sp = line.find(' ', 7);
      EXPECT_NE(sp, std::string::npos) << line;
      const std::string name = line.substr(7, sp - 7);
      // Index 2 is the H of HELP or the T of TYPE.
      auto& map = line[2] == 'H' ? e.help : e.type;
      EXPECT_TRUE(map.emplace(name, line.substr(sp + 1)).second) << "repeated: " << line;
      continue;
    }
    EXPECT_NE(line[0], '#') << line;
    Sample s;
    // The name ends at the first brace or space. ParseLabels() then moves i past the labels, so
    // that it should stand on the space before the value.
    size_t i = line.find_first_of("{ ");
    s.name = line.substr(0, i);
    EXPECT_TRUE(ParseLabels(line, i, s.labels)) << line;
    EXPECT_TRUE(i < line.size() && line[i] == ' ') << line;
    s.value = ParseValue(line.substr(i + 1));
    // Only lines above this one have been filed so far, so a HELP or TYPE line that comes after
    // its samples fails just like a missing one.
    const std::string family = FamilyOf(e, s.name);
    EXPECT_TRUE(e.type.count(family)) << "no TYPE before " << line;
    EXPECT_TRUE(e.help.count(family)) << "no HELP before " << line;
    e.samples.push_back(std::move(s));
  }
  // Histograms: ascending le, cumulative counts, +Inf equal to _count, a _sum.
  for (const auto& [name, type] : e.type) {
    EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << type;
    if (type != "histogram") continue;
    // The key is the label set without le, so series of one family with different labels are
    // checked apart. The vector keeps the order of the text, which is the order under test.
    std::map<Labels, std::vector<std::pair<double, double>>> buckets;
    for (const Sample& s : e.samples) {
      if (s.name != name + "_bucket") continue;
      Labels rest = s.labels;
      EXPECT_EQ(rest.count("le"), 1u);
      const double le = ParseValue(rest["le"]);
      rest.erase("le");
      buckets[rest].emplace_back(le, s.value);
    }
    for (const auto& [labels, bs] : buckets) {
      // Bounds must rise strictly, so a repeated le fails, while counts may stay equal when a
      // bucket adds nothing.
      for (size_t k = 1; k < bs.size(); ++k) {
        EXPECT_LT(bs[k - 1].first, bs[k].first) << name;
        EXPECT_LE(bs[k - 1].second, bs[k].second) << name;
      }
      // A group comes into being only when a bucket is added to it, so back() has an element.
      EXPECT_TRUE(std::isinf(bs.back().first)) << name;
      // A missing _count reads as NaN and fails this comparison too.
      EXPECT_EQ(bs.back().second, e.Value(name + "_count", labels)) << name;
      EXPECT_FALSE(std::isnan(e.Value(name + "_sum", labels))) << name;
    }
  }
  return e;
}

TEST(MetricsRegistry, WritesTheTextFormat) {
  metrics::Registry r;
  metrics::Family& c = r.AddCounter("t_total", "Help with \\ and\nnewline.", {"a", "b"});
  // The bounds are given out of order on purpose: the text must list 0.5, 1, 2 and then +Inf,
  // which Parse() checks.
  metrics::Family& h = r.AddHistogram("t_seconds", "Times.", {"route"}, {1, 0.5, 2});
  metrics::Family& g = r.AddGauge("t_gauge", "A gauge.");
  // Holds the three characters a label value must escape: backslash, quote and newline. Finding
  // the series again by this string proves the round trip.
  const std::string odd = "back\\slash \"quoted\"\nnext line";
  // Equal label values lead to the same series, so this call and the next add up to 3 + 1 = 4.
  c.counter({"x", odd}).Inc(3);
  c.counter({"x", odd}).Inc();
  c.counter({"y", ""}).Inc();
  for (double v : {0.1, 0.5, 0.7, 2.0, 9.0}) h.histogram({odd}).Observe(v);
  g.gauge().Set(-1.5);

  const std::string text = r.Expose();
  const Exposition e = Parse(text);
  EXPECT_EQ(e.help.at("t_total"), "Help with \\\\ and\\nnewline.");
  EXPECT_EQ(e.type.at("t_total"), "counter");
  EXPECT_EQ(e.type.at("t_seconds"), "histogram");
  EXPECT_EQ(e.type.at("t_gauge"), "gauge");
  EXPECT_EQ(e.Value("t_total", {{"a", "x"}, {"b", odd}}), 4);
  EXPECT_EQ(e.Value("t_total", {{"a", "y"}, {"b", ""}}), 1);
  EXPECT_EQ(e.Value("t_gauge"), -1.5);
  // le is inclusive: 0.5 falls into the 0.5 bucket.
  const struct {
    const char* le;
    double count;
  } buckets[] = {{"0.5", 2}, {"1", 3}, {"2", 4}, {"+Inf", 5}};
  // The counts are cumulative: 0.1 and 0.5 make 2, 0.7 makes 3, 2.0 makes 4, and 9.0 lies above
  // the last bound and shows only in +Inf, making 5.
  for (const auto& b : buckets) {
    EXPECT_EQ(e.Value("t_seconds_bucket", {{"route", odd}, {"le", b.le}}), b.count) << b.le;
  }
  EXPECT_DOUBLE_EQ(e.Value("t_seconds_sum", {{"route", odd}}), 12.3);
  // Three families with a HELP and a TYPE line each, two counter series, six histogram lines (four
  // buckets, sum, count) and one gauge: 15 lines. A newline left unescaped would raise the number.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 * 2 + 2 + 6 + 1) << text;
}

class MetricsTest : public WorkerTest {
 protected:
  // With no answer it records a failure and returns an empty Exposition, in which lookups give
  // NaN.
  Exposition Scrape() {
    httplib::Result r = http_->Get("/metrics");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return Parse(r->body);
  }

  // Scrapes until `done` holds for the difference from `before` (a task is
  // counted just after its last log line).
  Exposition ScrapeUntil(const std::function<bool(const Exposition&)>& done) {
    // Returns the last scrape even if `done` never held, after pauses of at most 500 x 20 ms = 10
    // s, so the caller still has to check the values.
    Exposition e = Scrape();
    for (int i = 0; i < 500 && !done(e); ++i) {
      std::this_thread::sleep_for(20ms);
      e = Scrape();
    }
    return e;
  }
};

// Missing series count as 0.
double Zero(double v) { return std::isnan(v) ? 0 : v; }

TEST_F(MetricsTest, ScrapeAfterKnownTraffic) {
  tune_ = [](Service::Options& o) { o.store.bucket_list_ttl = 0s; };
  std::filesystem::create_directories(store_dir_.Sub("proj-oska-1"));
  constexpr char kRealm[] = "6a1c5a34-9f0e-4c39-9d4c-0f4d1b6b8a01";
  Sql(fmt::format("INSERT INTO _objs (obj, realm) VALUES ('a', '{}')", kRealm));
  Sql(fmt::format("INSERT INTO realm_usage VALUES ('{}', 500, '2024-01-01 00:00:00')", kRealm));
  Start({1, false});
  const Exposition before = Scrape();
  // Comparing with the first scrape removes whatever was counted before it. A series that first
  // appears later counts from 0, so a new value of 1 gives a difference of 1.
  auto delta = [&](const Exposition& now, const std::string& name, const Labels& labels) {
    return Zero(now.Value(name, labels)) - Zero(before.Value(name, labels));
  };

  const struct {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* route;
  } requests[] = {
      {"POST", "/vesk-worker/job", "[]", 200, "/vesk-worker/job"},
      {"POST", "/vesk-worker/job", "[]", 200, "/vesk-worker/job"},
      {"POST", "/vesk-worker/purge", R"({"objid":"o","utc_to":5})", 400, "/vesk-worker/purge"},
      {"GET", "/vesk-worker/no/such/route", "", 404, "other"},
      {"GET", "/vesk-worker/job", "", 404, "other"},  // a route's path with another method
      {"POST", "/vesk-worker/reportBandwidth", R"({"time":5,"stat":[{"a":2048}]})", 200,
       "/vesk-worker/reportBandwidth"},
      {"POST", "/vesk-worker/reportBandwidth", R"({"time":6,"stat":[{"a":1024}]})", 200,
       "/vesk-worker/reportBandwidth"},
  };
  // Expected requests by route and status. The two unmatched requests share one key, "other" with
  // 404, which therefore reaches 2.
  std::map<std::pair<std::string, std::string>, double> want;
  for (const auto& r : requests) {
    Answer a = Send(r.method, r.path, r.body);
    ASSERT_EQ(a.status, r.status) << r.path << ": " << a.text;
    want[{r.route, std::to_string(r.status)}] += 1;
  }

  // A purge skipped for a lock held since just now, a delete-jobs task that
  // runs, and an element that is no task.
  ASSERT_TRUE(redis()
                  .HSet("VESK_WORKER_JOBS",
                        {{"cam-proj-oska-1",
                          fmt::format(R"({{"cmd":"purge","objid":"cam","params":{{"bucket":)"
                                      R"("proj-oska-1","utc_to":1}},"started":{}}})",
                                      clock_.Now().sec)}})
                  .ok());
  // Object and bucket match the entry stored above, so the request is still answered with 200; the
  // skip shows only in the task's outcome.
  ASSERT_EQ(Post("/purge", R"({"objid":"cam","bucket":"proj-oska-1","utc_to":100})").status, 200);
  ASSERT_EQ(Post("/job/delete", R"([{"objid":"cam","stream":1,"to":100}])").status, 200);
  // Pushed straight into Redis, since the point is an element that did not come through the HTTP
  // handlers.
  ASSERT_TRUE(redis().RPush("VESK_WORKER_QUEUE", "{}").ok());
  want[{"/vesk-worker/purge", "200"}] += 1;
  want[{"/vesk-worker/job/delete", "200"}] += 1;

  // Object descriptors: both ids missing at first; then a is cached, nobody is not.
  for (int i = 0; i < 2; ++i) (void)service_->store().GetObjectDescriptors({"a", "nobody"});

  // The rows with 0 guard against double counting: the skipped purge must not appear as a success
  // as well. They never hold up the wait below, as a counter's growth is not less than 0.
  const std::vector<std::pair<Labels, double>> tasks = {
      {{{"kind", "purge"}, {"outcome", "skipped"}}, 1},
      {{{"kind", "deleteJobs"}, {"outcome", "success"}}, 1},
      {{{"kind", "unknown"}, {"outcome", "invalid"}}, 1},
      {{{"kind", "purge"}, {"outcome", "success"}}, 0},
      {{{"kind", "statSpace"}, {"outcome", "success"}}, 0},
  };
  // Tasks run after their requests have been answered, so the counters are polled until the
  // expected ones have arrived. The exact comparison comes later and also catches too many.
  const Exposition after = ScrapeUntil([&](const Exposition& e) {
    for (const auto& [labels, n] : tasks) {
      if (delta(e, "vesk_worker_tasks_total", labels) < n) return false;
    }
    return true;
  });

  for (const auto& [key, n] : want) {
    const Labels l = {{"route", key.first}, {"status", key.second}};
    EXPECT_EQ(delta(after, "vesk_worker_http_requests_total", l), n) << key.first;
    EXPECT_EQ(delta(after, "vesk_worker_http_request_duration_seconds_count", l), n) << key.first;
  }
  // Only the routes of the table and "other" appear as routes.
  std::set<std::string> routes;
  for (const Sample& s : after.samples) {
    if (s.name == "vesk_worker_http_requests_total") routes.insert(s.labels.at("route"));
  }
  for (const std::string& r : routes) {
    EXPECT_TRUE(r == "other" || r == "/metrics" || r.starts_with("/vesk-worker/")) << r;
  }
  // At least 1, not an exact number, because it depends on how often ScrapeUntil() had to poll.
  EXPECT_GE(Zero(after.Value("vesk_worker_http_requests_total",
                             {{"route", "/metrics"}, {"status", "200"}})),
            1);

  for (const auto& [labels, n] : tasks) {
    EXPECT_EQ(delta(after, "vesk_worker_tasks_total", labels), n) << labels.at("kind");
    EXPECT_EQ(delta(after, "vesk_worker_task_duration_seconds_count", labels), n)
        << labels.at("kind");
  }
  EXPECT_EQ(delta(after, "vesk_worker_purges_skipped_locked_total", {}), 1);
  // The first report found object a's realm in PostgreSQL, the second in the cache.
  EXPECT_EQ(delta(after, "vesk_worker_cache_misses_total", {{"cache", "realm"}}), 1);
  EXPECT_EQ(delta(after, "vesk_worker_cache_hits_total", {{"cache", "realm"}}), 1);
  // The first round misses both ids and the second misses only nobody, which makes 3 misses; the
  // one hit is a in the second round.
  EXPECT_EQ(delta(after, "vesk_worker_cache_misses_total", {{"cache", "object"}}), 3);
  EXPECT_EQ(delta(after, "vesk_worker_cache_hits_total", {{"cache", "object"}}), 1);
  // The series must be present even with no failure counted, so that a reader can tell 0 from a
  // metric that does not exist.
  for (const char* d : {"postgres", "redis", "influxdb", "store"}) {
    EXPECT_FALSE(
        std::isnan(after.Value("vesk_worker_dependency_failures_total", {{"dependency", d}})))
        << d;
  }
  EXPECT_EQ(after.Value("vesk_worker_queue_length"), 0);
  // Scrapes are logged at debug level only.
  EXPECT_EQ(log_.Count("path=/metrics"), 0);
  // The space at the end of the pattern keeps /vesk-worker/job/delete out of the count.
  EXPECT_GE(log_.Count("path=/vesk-worker/job "), 2);
}

TEST_F(MetricsTest, QueueLengthAndRedisFailures) {
  // With this setting nothing takes tasks off the queue, so both posts below are still waiting
  // when the length is read.
  Start({0, true});
  ASSERT_EQ(Post("/statSpace", R"({"objids":["a"]})").status, 200);
  ASSERT_EQ(Post("/job/delete", R"([{"objid":"cam","stream":1,"to":100}])").status, 200);
  Exposition e = Scrape();
  EXPECT_EQ(e.Value("vesk_worker_queue_length"), 2);
  // Read before the outage, because the check afterwards is for growth and not for a fixed number.
  const double failures =
      e.Value("vesk_worker_dependency_failures_total", {{"dependency", "redis"}});

  // Redis hangs: the scrape still answers, without the gauge, and the
  // failure is counted.
  redis_proxy_->Silence();
  e = Scrape();
  EXPECT_FALSE(e.Has("vesk_worker_queue_length"));
  EXPECT_GT(e.Value("vesk_worker_dependency_failures_total", {{"dependency", "redis"}}), failures);
  // Queuing a task needs Redis, so unlike the scrape this request has to fail.
  EXPECT_EQ(Post("/statSpace", R"({"objids":["a"]})").status, 500);
}

}  // namespace
}  // namespace vesk::worker::testing
