// PostgreSQL, Redis or InfluxDB going away and coming back while requests
// arrive: answers 500 with code 11031 during the outage, full recovery after.
#include <filesystem>

#include <fmt/format.h>

#include "worker_fixture.h"

namespace vesk::worker::testing {
namespace {

// Puts the worker's servers behind TCP proxies, so that a test can cut, silence and restore one of
// them while the real server keeps running. Requests() supplies calls that depend on a given
// server and ProxyOf() the proxy to disturb; a test sends the same calls before, during and after
// the outage and compares the answers.
class OutageTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // A skip in the base SetUp() returns only from that function, so it has to be checked here
    // before the database is used.
    if (IsSkipped()) return;
    Sql("INSERT INTO _objs (obj, realm) VALUES ('cam1','r1')");
    Sql("INSERT INTO _obj_attr VALUES ('cam1','STORAGE_POOL','p1')");
  }

  // One request of each kind that reaches `server`.
  std::vector<std::function<Answer()>> Requests(const std::string& server) {
    // Returns calls to be made later, so a test can repeat them in different states of the server.
    // The lambdas use only the fixture, not `server`, and so stay valid after this function
    // returns.
    if (server == "influx") {
      return {[&] { return Get("/health?checkid=x"); },
              [&] { return Post("/job", R"([{"objid":"cam1","realmid":"r1","ts":1}])"); }};
    }
    if (server == "redis") {
      return {[&] { return Post("/purge", R"({"objid":"cam1","bucket":"b","utc_to":2})"); },
              [&] { return Post("/statSpace", R"({"objids":["cam1"]})"); },
              [&] { return Post("/job/delete", R"([{"objid":"cam1","to":2}])"); }};
    }
    // Any other name means PostgreSQL, as in ProxyOf(). The report names an object that has no
    // row; the realm of a known one could come from the cache, and the request would then not
    // reach the database.
    return {[&] { return Post("/job", R"([{"objid":"cam1","realmid":"r1","ts":1}])"); },
            [&] { return Post("/statBandwidth", ""); },
            [&] { return Post("/reportBandwidth", R"({"time":1,"stat":[{"new":1}]})"); }};
  }

  vesk::testing::TcpProxy& ProxyOf(const std::string& server) {
    return server == "influx" ? *influx_proxy_ : server == "redis" ? *redis_proxy_ : *pg_proxy_;
  }
};

TEST_F(OutageTest, EachServerDownAndBack) {
  Start({1, true});
  for (const std::string server : {"influx", "redis", "postgres"}) {
    SCOPED_TRACE(server);
    for (auto& request : Requests(server)) EXPECT_EQ(request().status, 200);
    ProxyOf(server).Cut();
    std::this_thread::sleep_for(100ms);
    for (auto& request : Requests(server)) {
      Answer a = request();
      EXPECT_EQ(a.status, 500) << a.text;
      EXPECT_EQ(a.body["code"], 11031) << a.text;
      EXPECT_EQ(a.body["error"], "Error in critical subsystem, contact Hosting Support");
    }
    ProxyOf(server).Restore();
    // The first request after the return must succeed: there is no retry, so a stale pooled
    // connection must not surface as an error.
    for (auto& request : Requests(server)) {
      Answer a = request();
      EXPECT_EQ(a.status, 200) << a.text;
    }
  }
  // The worker thread logged the Redis outage and carried on.
  EXPECT_TRUE(log_.WaitFor("could not pull task from the queue: ", 1s));
  EXPECT_TRUE(log_.WaitFor("finished collecting stat for cameras [cam1]", 5s));
}

// A server that accepts and then never answers (hung, or a network that
// drops everything) costs each request at most the limit set for it.
TEST_F(OutageTest, SilentServersAreGivenUpWithinTheirLimits) {
  // Short limits keep the test quick, as each silent server is left to run into them on several
  // requests.
  tune_ = [](Service::Options& o) {
    o.database.postgres.connect_timeout = 2s;
    o.database.postgres.statement_timeout = 1000ms;
    o.database.postgres.run_deadline = 2000ms;
    o.database.redis_timeout = 1000ms;
    o.database.influx.request = 2000ms;
    o.database.influx.ping = 2000ms;
  };
  Start({1, true});
  for (const std::string server : {"influx", "redis", "postgres"}) {
    SCOPED_TRACE(server);
    for (auto& request : Requests(server)) EXPECT_EQ(request().status, 200);
    ProxyOf(server).Silence();
    // Twice: once on the pooled connections, once on new ones.
    for (int round = 0; round < 2; ++round) {
      for (auto& request : Requests(server)) {
        // The steady clock is not moved by changes of the system time, which could otherwise
        // distort the measured span.
        const auto start = std::chrono::steady_clock::now();
        Answer a = request();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(a.status, 500) << a.text;
        EXPECT_EQ(a.body["code"], 11031) << a.text;
        // Leaves room for a request that runs into several of the 1 s and 2 s limits in a row, for
        // example 2 s to connect and 2 s to run, and still fails one that hangs.
        EXPECT_LT(took, 8s) << a.text;
      }
    }
    ProxyOf(server).Restore();
    for (auto& request : Requests(server)) {
      Answer a = request();
      EXPECT_EQ(a.status, 200) << a.text;
    }
  }
}

// Timestamps are read the same whatever date style the server is set to.
TEST_F(OutageTest, AnyServerDateStyle) {
  // PostgreSQL applies a database's setting to new sessions only, so this must come before the
  // worker connects. In this style 1 February 2024 reads 01/02/2024 instead of 2024-02-01.
  AdminSql(fmt::format("ALTER DATABASE {} SET DateStyle = 'SQL, DMY'", pg_.Database));
  Start();
  Answer a = Post("/job", R"([{"objid":"cam1","realmid":"r1","ts":1}])");
  EXPECT_EQ(a.status, 200) << a.text;
  // The status alone proves little, since a dropped job is answered with 200 too; the point has to
  // be found in InfluxDB.
  Json series = InfluxSeries("SELECT * FROM jobs");
  ASSERT_FALSE(series.is_null()) << "the job was dropped";
  EXPECT_EQ(series[0]["values"].size(), 1u);
}

TEST_F(OutageTest, FlappingServersUnderLoad) {
  Start({2, true});
  // Shared with the client threads by reference, so these must be atomic and must outlive the join
  // below.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, unexpected{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    clients.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", service_->port());
      c.set_read_timeout(30, 0);
      while (!stop) {
        // Odd threads ask for health and even ones post jobs, two of each.
        httplib::Result r =
            t % 2 ? c.Get("/vesk-worker/health")
                  : c.Post("/vesk-worker/job", R"([{"objid":"cam1","realmid":"r1","ts":1}])",
                           "application/json");
        // No HTTP answer at all is a failure, even during an outage; a 500 is an accepted answer
        // then.
        if (!r) {
          ++unexpected;
          continue;
        }
        ++answered;
        if (r->status != 200 && r->status != 500) ++unexpected;
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    // One server is away at a time. Three rounds over three proxies at 250 ms each keep the load
    // up for about 2.25 s.
    for (auto* p : {pg_proxy_.get(), redis_proxy_.get(), influx_proxy_.get()}) {
      p->Cut();
      std::this_thread::sleep_for(150ms);
      p->Restore();
      std::this_thread::sleep_for(100ms);
    }
  }
  stop = true;
  for (auto& c : clients) c.join();
  // Makes the next check meaningful: without answers there would be nothing unexpected to count.
  EXPECT_GT(answered.load(), 20);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(Get("/health").status, 200);
  EXPECT_EQ(Post("/job", R"([{"objid":"cam1","realmid":"r1","ts":1}])").status, 200);
  EXPECT_EQ(Post("/purge", R"({"objid":"cam1","bucket":"b","utc_to":2})").status, 200);
}

// /livez never touches a dependency; /readyz names each one that is down or
// silent, and recovers with it. Probes stay out of the info-level log.
TEST_F(OutageTest, ProbesNameTheDependencyThatFails) {
  tune_ = [](Service::Options& o) {
    o.readiness_timeout = 1000ms;
    o.database.probe_timeout = 1000ms;
  };
  Start({0, true});
  // Polls for at most 100 x 50 ms = 5 s of pauses and returns the last answer, whatever its
  // status, so the caller has to check it.
  auto ready = [&] {
    Answer a = Send("GET", "/readyz");
    for (int i = 0; i < 100 && a.status != 200; ++i) {
      std::this_thread::sleep_for(50ms);
      a = Send("GET", "/readyz");
    }
    return a;
  };
  Answer a = ready();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.text, R"({"status":"ready"})");

  // A sibling of the store directory, so moving it away and back is a plain rename that keeps the
  // contents.
  const std::string gone = store_dir_.path() + ".gone";
  struct Case {
    std::string name;
    std::function<void()> fail, restore;
  };
  std::vector<Case> cases;
  for (const std::string server : {"postgres", "redis", "influxdb"}) {
    // The names here are the ones /readyz reports. ProxyOf() would not do: it knows InfluxDB as
    // "influx" and would return PostgreSQL's proxy for "influxdb".
    auto& proxy = server == "postgres" ? *pg_proxy_
                  : server == "redis"  ? *redis_proxy_
                                       : *influx_proxy_;
    // `proxy` is itself a reference, so the lambdas refer to the fixture's proxy, which outlives
    // this loop.
    cases.push_back({server, [&proxy] { proxy.Cut(); }, [&proxy] { proxy.Restore(); }});
    cases.push_back({server, [&proxy] { proxy.Silence(); }, [&proxy] { proxy.Restore(); }});
  }
  cases.push_back({"store", [&] { std::filesystem::rename(store_dir_.path(), gone); },
                   [&] { std::filesystem::rename(gone, store_dir_.path()); }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    Answer live = Send("GET", "/livez");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.text, R"({"status":"ok"})");
    Answer down = Send("GET", "/readyz");
    EXPECT_EQ(down.status, 503) << down.text;
    EXPECT_EQ(down.body["status"], "not ready");
    // The list must hold this one name and no other, which also shows that the dependency of the
    // case before has recovered.
    EXPECT_EQ(down.body["failing"], Json::array({c.name})) << down.text;
    EXPECT_TRUE(down.body["errors"][c.name].is_string()) << down.text;
    c.restore();
    // Waits until the worker is ready again, or the next case would find two names in the list.
    Answer up = ready();
    EXPECT_EQ(up.status, 200) << up.text;
  }
  // The probes live at the root and not under the prefix of the other routes.
  EXPECT_EQ(Send("GET", "/vesk-worker/livez").status, 404);
  EXPECT_EQ(Get("/health").status, 200);
  // This request came after the probes, so once its line is in the log, a count of 0 for them is
  // not merely a matter of being early.
  EXPECT_TRUE(log_.WaitFor("path=/vesk-worker/health"));
  EXPECT_EQ(log_.Count("path=/readyz"), 0);
  EXPECT_EQ(log_.Count("path=/livez"), 0);
}

TEST_F(OutageTest, OpenFailsWhenRedisOrInfluxIsDown) {
  struct Case {
    const char* server;
    const char* context;
  };
  for (const Case& c :
       {Case{"redis", "create redis connection: "}, Case{"influx", "ping influxdb cluster: "}}) {
    SCOPED_TRACE(c.server);
    // Comes before the cut. Proxies cut in one pass are not restored here, yet the last step
    // expects Open() to succeed, so each step counts on MakeConfig() for working ones.
    Config config = MakeConfig({0, true});
    (std::string(c.server) == "redis" ? *redis_proxy_ : *influx_proxy_).Cut();
    Service service(config, Logger(log_.Sink()), MakeOptions());
    Status st = service.Open();
    ASSERT_FALSE(st.ok());
    // The prefix tells which connection failed; the system's own wording after it is not compared.
    EXPECT_EQ(st.message().rfind(c.context, 0), 0u) << st.message();
  }
  // PostgreSQL is not tried at start.
  Config config = MakeConfig({0, true});
  pg_proxy_->Cut();
  Service service(config, Logger(log_.Sink()), MakeOptions());
  EXPECT_TRUE(service.Open().ok());
}

}  // namespace
}  // namespace vesk::worker::testing
