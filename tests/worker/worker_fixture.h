/*
 * SetUp creates the databases of one test, Start then runs the Service against them, and TearDown
 * stops it before removing what it used. Tests send requests through Send, Post and Get, and look
 * behind the service with Sql, InfluxSeries, InfluxWrite and redis(), which reach the servers
 * directly even when the service goes through proxies. Log lines gathered by LogCapture show when
 * background work has finished. Settings placed in tune_ take effect only if they are there before
 * Start is called.
 */
#pragma once

// End-to-end fixture of the worker's tests: a fresh PostgreSQL database with
// stand-ins of the platform's tables and functions, a Redis database of its
// own, a fresh InfluxDB database, a local-directory store in a temporary
// directory, and the Service on a free loopback port. Needs the servers that
// scripts/servers/*.sh start (VESK_TEST_PG_*, VESK_TEST_REDIS_ADDR,
// VESK_TEST_INFLUX_URL); skips without them.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pqxx/pqxx>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/loopback.h"
#include "testing/map_env.h"
#include "testing/process.h"
#include "testing/tcp_proxy.h"
#include "testing/temp_dir.h"
#include "vesk/base/clock.h"
#include "vesk/http/url.h"
#include "worker/config/config.h"
#include "worker/db/influx.h"
#include "worker/db/redis.h"
#include "worker/service/service.h"
#include "worker/util/json_decode.h"

namespace vesk::worker::testing {

using namespace std::chrono_literals;

// Real time plus an offset that tests move forward.
class OffsetClock final : public Clock {
 public:
  // Only the seconds are shifted; the fraction stays that of real time.
  Time Now() const override {
    Time t = Time::Now();
    t.sec += offset_.load();
    return t;
  }
  void Advance(int64_t seconds) { offset_ += seconds; }

 private:
  // Atomic because a test may advance the clock while threads of the service read it.
  std::atomic<int64_t> offset_{0};
};

// The log lines of the service under test.
class LogCapture {
 public:
  // The returned function holds a pointer to this object, so the LogCapture has to outlive each
  // logger that uses the sink. The lock lets several threads log at once.
  Logger::Sink Sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      if (std::getenv("VESK_TEST_ECHO_LOG")) std::fputs(std::string(line).c_str(), stderr);
    };
  }
  // Returns a copy, so callers can search it without holding up the threads that log.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Counts lines, not occurrences: a line holding the needle twice adds one.
  int Count(std::string_view needle) {
    int n = 0;
    for (const std::string& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Waits until `n` lines hold `needle`.
  bool WaitForCount(std::string_view needle, int n, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count covers everything captured since the fixture was made, and more than `n` is fine
    // too. To wait for a new line, take Count() before the action and pass that number plus one.
    while (Count(needle) < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The first line holding `needle`, waiting up to `timeout` for it.
  std::optional<std::string> WaitFor(std::string_view needle,
                                     std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      // The search starts at the oldest line, so one logged before the call is found at once.
      for (const std::string& l : Lines()) {
        if (l.find(needle) != std::string::npos) return l;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What Send returns. `text` is the body as received; `body` is filled only if that text parses as
// JSON.
struct Answer {
  int status = 0;  // 0: no answer
  Json body;
  std::string text;
};

// Below 10^9 and made of digits only, so with a letter in front it can be used as a database name
// without quoting. The generator is seeded once per process and keeps its state between calls.
inline std::string RandomSuffix() {
  static std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 1000000000ull);
}

// Tables and functions created in each fresh PostgreSQL database. date_trunc_min rounds down to a
// multiple of `mins` within the hour: for 10:37 and 15, floor(37 / 15) * 15 is 30, giving 10:30.
// vesk_realm_stream_usage returns rows only for realms present in realm_usage, so a test has to
// insert them first.
inline constexpr char kStandIns[] = R"sql(
CREATE TABLE _objs (obj text PRIMARY KEY, realm text, udid text, type text NOT NULL DEFAULT 'camera',
  name text NOT NULL DEFAULT '', description text NOT NULL DEFAULT '',
  stime timestamp NOT NULL DEFAULT '2024-01-02 03:04:05', deleted int NOT NULL DEFAULT 0);
CREATE TABLE _obj_attr (obj text NOT NULL, attr text NOT NULL, val text NOT NULL);
CREATE TABLE vesk_bw_cache (objid text NOT NULL, ts timestamp NOT NULL, bytes bigint NOT NULL);
CREATE TABLE vesk_bw_stat (objid text NOT NULL, ts timestamp NOT NULL, mib numeric NOT NULL);
CREATE TABLE realm_usage (realm uuid PRIMARY KEY, usage_kib bigint NOT NULL,
  period_start timestamp NOT NULL);
CREATE FUNCTION date_trunc_min(ts timestamp, mins int) RETURNS timestamp AS $$
  SELECT date_trunc('hour', ts) + floor(extract(minute FROM ts) / mins) * mins * interval '1 minute'
$$ LANGUAGE sql IMMUTABLE;
CREATE FUNCTION vesk_realm_stream_usage(realms uuid[])
  RETURNS TABLE (realm text, usage_kib bigint, period_start timestamp) AS $$
  SELECT realm::text, usage_kib, period_start FROM realm_usage WHERE realm = ANY(realms)
$$ LANGUAGE sql STABLE;
)sql";

class WorkerTest : public ::testing::Test {
 protected:
  struct Setup {
    // Becomes PurgeThreads in the configuration; Start uses 0 by default.
    int threads;
    bool proxies;  // reach the three servers through TcpProxy
  };

  void SetUp() override {
    const char* pg_host = std::getenv("VESK_TEST_PG_HOST");
    const char* redis = std::getenv("VESK_TEST_REDIS_ADDR");
    const char* influx = std::getenv("VESK_TEST_INFLUX_URL");
    // The skip leaves this function only. A derived SetUp that calls it carries on afterwards, and
    // TearDown still runs, with no clients made.
    if (!pg_host || !redis || !influx) {
      GTEST_SKIP() << "needs VESK_TEST_PG_*, VESK_TEST_REDIS_ADDR and VESK_TEST_INFLUX_URL "
                      "(scripts/test.sh starts the servers)";
    }
    pg_.Host = pg_host;
    pg_.Port = std::atoi(std::getenv("VESK_TEST_PG_PORT"));
    pg_.User = std::getenv("VESK_TEST_PG_USER");
    pg_.Password = std::getenv("VESK_TEST_PG_PASSWORD");
    const std::string addr = redis;
    redis_host_ = addr.substr(0, addr.rfind(':'));
    redis_port_ = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    auto url = http::ParseUrl(influx);
    ASSERT_TRUE(url.has_value());
    influx_host_ = url->host.substr(0, url->host.rfind(':'));
    influx_port_ = std::atoi(url->host.substr(url->host.rfind(':') + 1).c_str());
    influx_url_ = influx;

    const std::string name = "w" + RandomSuffix();
    // A database has to be created from a session in another one, so pg_ points at the maintenance
    // database first and at the new one afterwards.
    pg_.Database = "postgres";
    AdminSql("CREATE DATABASE " + name);
    pg_.Database = name;
    Sql(kStandIns);

    RedisClient::Options zero;
    zero.host = redis_host_;
    zero.port = redis_port_;
    auto r0 = RedisClient::Connect(zero);
    ASSERT_TRUE(r0.ok()) << r0.status().message();
    // The counter lives in database 0 and INCRBY is atomic, so test processes running side by side
    // draw different numbers.
    auto n = (*r0)->IncrBy("vesk-test:next-db", 1);
    ASSERT_TRUE(n.ok());
    // scripts/servers/redis.sh starts Redis with 1024 databases.
    redis_db_ = 1 + *n % 1023;
    // Numbers run from 1 to 1023 and never hit 0, where the counter is: a count of 1022 gives
    // 1023, and 1023 gives 1 again. As numbers come round again, the database is flushed before
    // use.
    RedisClient::Options mine = zero;
    mine.db = redis_db_;
    auto r = RedisClient::Connect(mine);
    ASSERT_TRUE(r.ok());
    redis_client_ = std::move(*r);
    ASSERT_TRUE(redis_client_->Command({"FLUSHDB"}).ok());

    influx_db_ = name;
    influx_client_ = std::make_unique<InfluxClient>(influx_url_, "");
    ASSERT_TRUE(influx_client_->Query("CREATE DATABASE " + influx_db_, "", nullptr).status.ok());
  }

  void TearDown() override {
    // The service goes first, while the databases it works on still exist.
    service_.reset();
    // Best effort: the next test starts from fresh names anyway.
    if (influx_client_) (void)influx_client_->Query("DROP DATABASE " + influx_db_, "", nullptr);
    if (redis_client_) (void)redis_client_->Command({"FLUSHDB"});
    // A skipped test made no database.
    if (!pg_.Host.empty() && !pg_.Database.empty() && pg_.Database != "postgres") {
      // The name is saved before pg_ is switched back, because PostgreSQL refuses to drop the
      // database a session is connected to. FORCE ends other sessions that are still open on it,
      // which would otherwise block the drop.
      const std::string name = pg_.Database;
      pg_.Database = "postgres";
      AdminSql("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    }
  }

  // The vesk-worker program with this fixture's servers and store, listening
  // on `port`, and nothing else of the worker's settings from the outside.
  vesk::testing::ProcessOptions ProgramOptions(int port) {
    vesk::testing::ProcessOptions o;
    o.argv = {VESK_BINARY_DIR "/apps/vesk-worker/vesk-worker"};
    for (const char* k : {"DB_ORVANE_DB_SERVICE_HOST", "DB_ORVANE_DB_SERVICE_PORT", "DEBUG",
                          "DB_DEBUG", "VESK_VESK_PROJECT_ID", "VESK_PROJECT_ID", "INFLUXDB_DBNAME",
                          "INFLUX_INFLUXDB_DBNAME", "INFLUX_TOKEN", "INFLUX_INFLUX_TOKEN"}) {
      // No value at all, rather than an empty one: the worker's configuration treats an empty
      // variable as set. INFLUXDB_DBNAME is cleared here and assigned again below, so this loop
      // has to come first.
      o.env[k] = std::nullopt;
    }
    o.env["STORAGE_MEDIA_TYPE"] = "fs";
    o.env["STORAGE_FS_DIR"] = store_dir_.path();
    o.env["HOST"] = "127.0.0.1";
    o.env["PORT"] = std::to_string(port);
    o.env["VESK_PURGE_THREADS"] = "1";
    o.env["ORVANE_DB_SERVICE_HOST"] = pg_.Host;
    o.env["ORVANE_DB_SERVICE_PORT"] = std::to_string(pg_.Port);
    o.env["ORVANE_DB_SERVICE_USER"] = pg_.User;
    o.env["ORVANE_DB_SERVICE_PASS"] = pg_.Password;
    o.env["ORVANE_DB_SERVICE_DATABASE"] = pg_.Database;
    o.env["ORVANE_REDIS_SERVICE_HOST"] = redis_host_;
    o.env["ORVANE_REDIS_SERVICE_PORT"] = std::to_string(redis_port_);
    o.env["INFLUXDB_HOST"] = influx_host_;
    o.env["INFLUXDB_PORT"] = std::to_string(influx_port_);
    o.env["INFLUXDB_DBNAME"] = influx_db_;
    o.env["K8S_REGION"] = "test";
    o.env["K8S_PROJECT_ID"] = "proj";
    return o;
  }

  // A port nothing listens on: bound once by the system's choice, then freed.
  static int FreePort() { return vesk::testing::FreeLoopbackPort(); }

  Config MakeConfig(const Setup& s) {
    Config c;
    c.PurgeThreads = s.threads;
    c.ServiceHost = "127.0.0.1";
    // Port 0 lets the system choose; the number is read back from the service once it is open.
    c.ServicePort = 0;
    c.DB = pg_;
    c.Redis.Host = redis_host_;
    c.Redis.Port = redis_port_;
    c.Influx.Host = influx_host_;
    c.Influx.Port = influx_port_;
    c.Influx.Database = influx_db_;
    c.VESK.KubeProjectID = "proj";
    c.VESK.KubeRegion = "test";
    // Only the ports change, so the service connects to the proxies while the fixture's own
    // clients keep the direct addresses. The proxies are members, so a test can act on them while
    // the service runs.
    if (s.proxies) {
      pg_proxy_ = Proxy(pg_.Host, static_cast<int>(pg_.Port));
      redis_proxy_ = Proxy(redis_host_, redis_port_);
      influx_proxy_ = Proxy(influx_host_, influx_port_);
      c.DB.Port = pg_proxy_->port();
      c.Redis.Port = redis_proxy_->port();
      c.Influx.Port = influx_proxy_->port();
    }
    return c;
  }

  Service::Options MakeOptions() {
    Service::Options o;
    o.store.clock = &clock_;
    o.store.env = vesk::testing::MapEnv(
        {{"STORAGE_MEDIA_TYPE", "fs"}, {"STORAGE_FS_DIR", store_dir_.path()}});
    // Keeps the idle wait of the worker short, so that tests see queued work picked up quickly.
    o.store.poll_interval = 20ms;
    o.database.redis_db = redis_db_;
    o.on_server_failure = [this](const Status& st) { server_failure_ = st.message(); };
    // Runs last, so a test can override anything set above, including the clock.
    if (tune_) tune_(o);
    return o;
  }

  // Starts the service; the configuration stays alive as long as it.
  void Start(Setup s = {0, false}) {
    config_ = MakeConfig(s);
    service_ = std::make_unique<Service>(config_, Logger(log_.Sink()), MakeOptions());
    Status st = service_->Open();
    ASSERT_TRUE(st.ok()) << st.message();
    // Comes after Open because the configured port is 0 and the real one is not known earlier.
    http_ = std::make_unique<httplib::Client>("127.0.0.1", service_->port());
    http_->set_read_timeout(30, 0);
  }

  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& content_type = "application/json") {
    // A method other than GET, PUT or DELETE is sent as POST. GET ignores the body and the content
    // type.
    httplib::Result r = method == "GET"   ? http_->Get(path.c_str())
                        : method == "PUT" ? http_->Put(path.c_str(), body, content_type.c_str())
                        : method == "DELETE"
                            ? http_->Delete(path.c_str(), body, content_type.c_str())
                            : http_->Post(path.c_str(), body, content_type.c_str());
    Answer a;
    // Without a response the status stays 0, which tells a failed connection apart from an HTTP
    // error.
    if (!r) return a;
    a.status = r->status;
    a.text = r->body;
    Result<Json> j = ParseJson(r->body);
    if (j.ok()) a.body = std::move(*j);
    return a;
  }
  // Adds the route prefix, so "/purge" becomes "/vesk-worker/purge". Paths outside that prefix
  // have to go through Send.
  Answer Post(const std::string& path, const std::string& body) {
    return Send("POST", "/vesk-worker" + path, body);
  }
  Answer Get(const std::string& path) { return Send("GET", "/vesk-worker" + path); }

  // Runs SQL in the test's database (or the maintenance one).
  pqxx::result Sql(const std::string& sql) {
    // Each call opens its own connection, so session settings and temporary tables do not last
    // from one call to the next. It runs without a transaction block because PostgreSQL refuses
    // CREATE DATABASE and DROP DATABASE inside one.
    pqxx::connection c(pg_.LibpqConnInfo());
    pqxx::nontransaction tx(c);
    return tx.exec(sql);
  }
  // Does not switch databases itself: the caller points pg_.Database at the maintenance database
  // first.
  void AdminSql(const std::string& sql) { Sql(sql); }

  // The rows of an InfluxQL SELECT on the test's database: one JSON series
  // array, or null when nothing matched.
  Json InfluxSeries(const std::string& q) {
    InfluxQueryResult r = influx_client_->Query(q, influx_db_, nullptr);
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    if (!r.response) return nullptr;
    // Reads the result of the first statement only, so `q` should hold just one. InfluxDB leaves
    // "series" out when nothing matched.
    const Json& res = (*r.response)["results"][0];
    return res.contains("series") ? res["series"] : Json(nullptr);
  }
  void InfluxWrite(const std::string& lines) {
    // Timestamps in `lines` are taken as whole seconds, so 1705312800 is a full timestamp.
    Status st = influx_client_->Write(influx_db_, "autogen", "s", lines);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  std::unique_ptr<vesk::testing::TcpProxy> Proxy(const std::string& host, int port) {
    return std::make_unique<vesk::testing::TcpProxy>(host, port);
  }

  RedisClient& redis() { return *redis_client_; }

  // Database names the test's own database, except while SetUp creates it and TearDown drops it.
  PostgresConfig pg_;
  std::string redis_host_;
  int64_t redis_port_ = 0;
  int64_t redis_db_ = 0;
  std::string influx_host_;
  int64_t influx_port_ = 0;
  std::string influx_url_;
  std::string influx_db_;
  std::unique_ptr<RedisClient> redis_client_;
  std::unique_ptr<InfluxClient> influx_client_;
  vesk::testing::TempDir store_dir_;
  OffsetClock clock_;
  LogCapture log_;
  Config config_;
  // Declared before service_, as are the clock, the log and the configuration: members are
  // destroyed in reverse order, so the service goes before the things it points to.
  std::unique_ptr<vesk::testing::TcpProxy> pg_proxy_, redis_proxy_, influx_proxy_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<httplib::Client> http_;
  std::string server_failure_;
  // Changes the options of the services the test starts.
  std::function<void(Service::Options&)> tune_;
};

}  // namespace vesk::worker::testing
