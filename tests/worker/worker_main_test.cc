// The vesk-worker program: start-up, configuration printing, failures at
// start, and stops on SIGINT and SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/minio_fixture.h"
#include "testing/moto.h"
#include "testing/process.h"
#include "testing/store_io.h"
#include "vesk/backends/minio/minio_impl.h"
#include "vesk/chunk/keys.h"
#include "worker_fixture.h"

namespace vesk::worker::testing {
namespace {

using vesk::testing::Child;
using vesk::testing::ProcessOptions;

// Drives the program as a separate process, so a test sees what an operator sees: exit code,
// output and answers on its port. Nothing here reaches into the service object.
class MainTest : public WorkerTest {
 protected:
  ProcessOptions Options(int port) { return ProgramOptions(port); }
};

// Each signal gets a process and port of its own. Lines are consumed in the order the program
// writes them: the configuration block, then the started line, then whatever follows the stop.
TEST_F(MainTest, ServesUntilAStopSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const int port = FreePort();
    Child child(Options(port));
    std::optional<std::string> first = child.ReadLine();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "Config: {");
    std::string printed = *first;
    // A line that is exactly "}" ends the block; an indented brace, or one followed by a comma,
    // belongs to a nested object and is read past.
    while (auto line = child.ReadLine()) {
      printed += *line + "\n";
      if (*line == "}") break;
    }
    // Both checks are needed: the absence of the password alone would also hold if the field were
    // not printed at all.
    EXPECT_EQ(printed.find(pg_.Password), std::string::npos);
    EXPECT_NE(printed.find("\"Password\": \"********\""), std::string::npos) << printed;
    std::optional<std::string> started = child.ReadLine();
    ASSERT_TRUE(started);
    EXPECT_NE(started->find("level=info msg=\"service started\""), std::string::npos);

    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(10, 0);
    auto r = c.Get("/vesk-worker/health?checkid=7");
    // A null result means that no HTTP answer came; an answer with any status ends the loop. The
    // sleeps add up to 2 s at most.
    for (int i = 0; i < 100 && !r; ++i) {
      std::this_thread::sleep_for(20ms);
      r = c.Get("/vesk-worker/health?checkid=7");
    }
    ASSERT_TRUE(r) << "no answer; worker's standard error: " << child.Stderr();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"error":"","checkid":"7"})");

    ::kill(child.pid(), sig);
    EXPECT_EQ(child.Wait(), 0);
    // Holds just what ReadLine has not taken yet, so a match here was written after the started
    // line.
    const std::string rest = child.ReadToEnd();
    EXPECT_NE(rest.find(" service exiting\n"), std::string::npos) << rest;
    EXPECT_NE(rest.find("msg=\"service stopped\""), std::string::npos) << rest;
  }
}

// A stop with a kept-alive client idle and a request in flight (a readiness
// probe held up by a silent InfluxDB): the idle connection is closed at
// once, the request is answered in full, and the program ends with 0.
TEST_F(MainTest, AStopLetsTheRequestInFlightFinish) {
  // The program reaches InfluxDB through this proxy because its port is put in the environment
  // below. The proxy has to exist first, since its port number is part of the options.
  auto influx = Proxy(influx_host_, static_cast<int>(influx_port_));
  const int port = FreePort();
  ProcessOptions o = Options(port);
  o.env["INFLUXDB_PORT"] = std::to_string(influx->port());
  Child child(o);
  std::optional<std::string> line;
  // The loop ends on the started line or at the end of output. In the second case the optional is
  // empty, which is how the assertion below tells the two apart.
  while ((line = child.ReadLine()) && line->find("service started") == std::string::npos) {
  }
  ASSERT_TRUE(line) << child.Stderr();

  // Declared at test scope with keep-alive on, so that its connection is still there when the
  // signal arrives.
  httplib::Client idle("127.0.0.1", port);
  idle.set_keep_alive(true);
  idle.set_connection_timeout(5, 0);
  auto live = idle.Get("/livez");
  for (int i = 0; i < 100 && !live; ++i) {
    std::this_thread::sleep_for(20ms);
    live = idle.Get("/livez");
  }
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, R"({"status":"ok"})");

  // Silenced after the start and the /livez call, so the readiness probe is the request that meets
  // the silence.
  influx->Silence();
  std::optional<httplib::Response> in_flight;
  // The thread writes in_flight and this one reads it after the join, so no lock is needed. Its 30
  // s read timeout is well above the probe's 2 s, so the client does not give up first.
  std::thread client([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    if (auto r = c.Get("/readyz")) in_flight = *r;
  });
  // The probe waits 2 s for InfluxDB; the stop comes while it waits.
  std::this_thread::sleep_for(500ms);
  ::kill(child.pid(), SIGTERM);
  client.join();
  ASSERT_TRUE(in_flight);
  // A 503 that names influxdb is the probe's own verdict, which shows the handler ran to its end
  // after the signal.
  EXPECT_EQ(in_flight->status, 503);
  Result<Json> body = ParseJson(in_flight->body);
  ASSERT_TRUE(body.ok()) << in_flight->body;
  EXPECT_EQ((*body)["failing"], Json::array({"influxdb"})) << in_flight->body;

  EXPECT_EQ(child.Wait(), 0);
  const std::string rest = child.ReadToEnd();
  EXPECT_NE(rest.find("msg=\"service stopped\""), std::string::npos) << rest;
  EXPECT_EQ(rest.find("level=fatal"), std::string::npos) << rest;
}

// With LOG_FORMAT=json every line the program writes is one JSON object:
// the configuration, the exit line, and what the store reports beside its
// answers (here MinIO on moto refusing to delete one key of a purge).
TEST_F(MainTest, AJsonLogIsJsonOnEveryLineStoreDiagnosticsIncluded) {
  const auto endpoint = vesk::testing::MotoEndpoint();
  if (!endpoint) GTEST_SKIP() << "VESK_TEST_S3_ENDPOINT is not set: start moto";
  const auto minio_env = vesk::testing::MinioEnv(*endpoint);
  // The test fills the bucket through a store built from the same settings the program gets below,
  // so both see the same objects.
  auto minio = newMinioImpl(vesk::testing::MapEnv(minio_env));
  ASSERT_TRUE(minio.ok()) << minio.status().message();
  const std::string bucket = vesk::testing::UniqueBucket("proj-oska");
  ASSERT_TRUE((*minio)->CreateBucket(bucket, "proj", 1).ok());
  constexpr int64_t kT0 = 1705312800;  // 2024-01-15T10:00:00Z
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    ChunkId c;
    c.Objid = "cam1";
    c.StreamNum = 1;
    // The chunks start at 10:00, 10:01 and 10:02, all inside the one-hour window purged later.
    c.Time = Time::FromUnix(kT0 + 60 * i);
    c.Codec = "mp4";
    keys.push_back(CreateChunkPath(c));
    ASSERT_TRUE(vesk::testing::PutKey(**minio, bucket, keys.back(), "chunk").ok());
  }
  // The middle key, the chunk of 10:01, is made undeletable before the program starts; the purge
  // then meets one refusal among three keys.
  ASSERT_TRUE(vesk::testing::RunWithTestKeys("python3 " VESK_SOURCE_DIR
                                             "/tests/tools/minio_oss_peek.py",
                                             *endpoint, "deny-delete " + bucket + " " + keys[1]));

  const int port = FreePort();
  ProcessOptions o = Options(port);
  o.env["LOG_FORMAT"] = "json";
  // An empty optional removes the variable from the child's environment. The MinIO settings are
  // laid over the rest after that.
  o.env["STORAGE_FS_DIR"] = std::nullopt;
  for (const auto& [k, v] : minio_env) o.env[k] = v;
  Child child(o);
  std::vector<std::string> lines;
  // Every line read is kept, not just the matching one, because the check at the end covers the
  // whole log. A later call searches on from where the last one stopped; the 30 s apply to each
  // line, not to the search.
  auto read_until = [&](std::string_view needle) {
    while (auto line = child.ReadLine(30s)) {
      lines.push_back(*line);
      if (line->find(needle) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(read_until("service started")) << child.Stderr();
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5, 0);
  const std::string body = fmt::format(
      R"({{"objid":"cam1","bucket":"{}","utc_from":{},"utc_to":{}}})", bucket, kT0, kT0 + 3600);
  auto r = c.Post("/vesk-worker/purge", body, "application/json");
  for (int i = 0; i < 100 && !r; ++i) {
    std::this_thread::sleep_for(20ms);
    r = c.Post("/vesk-worker/purge", body, "application/json");
  }
  ASSERT_TRUE(r) << child.Stderr();
  EXPECT_EQ(r->status, 200) << r->body;
  // A worker thread takes the task on its first pass, within 5 s.
  ASSERT_TRUE(read_until("for stream 10 finished")) << child.Stderr();
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  const std::string rest = child.ReadToEnd();
  // Cuts the rest at its newlines: "a\nb\n" gives "a" (at 0, end 1) and "b" (at 2, end 3), and the
  // next find returns npos.
  for (size_t at = 0, end; (end = rest.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(rest.substr(at, end - at));
  }

  // Filled by message text while the lines are checked, so their order in the log does not matter;
  // an empty one afterwards means the line never came.
  std::optional<Json> config, refusal, failure, exiting;
  for (const std::string& line : lines) {
    Result<Json> j = ParseJson(line);
    ASSERT_TRUE(j.ok() && j->is_object()) << "not a JSON object: " << line;
    for (const char* k : {"time", "level", "msg"}) EXPECT_TRUE(j->contains(k)) << line;
    const std::string msg = j->value("msg", "");
    if (msg == "configuration loaded") config = *j;
    if (msg == "storage backend reported") refusal = *j;
    if (msg.find("for stream 1 finished with error") != std::string::npos) failure = *j;
    if (msg == "service exiting") exiting = *j;
  }
  ASSERT_TRUE(config);
  // The configuration is logged as a string that itself holds JSON, so it has to be parsed a
  // second time.
  Result<Json> printed = ParseJson((*config)["config"].get<std::string>());
  ASSERT_TRUE(printed.ok());
  EXPECT_EQ((*printed)["DB"]["Password"], "********");
  ASSERT_TRUE(refusal);
  EXPECT_EQ((*refusal)["level"], "warning");
  EXPECT_EQ((*refusal)["text"],
            "error deleting object " + keys[1] + ": AccessDenied: Access Denied");
  EXPECT_EQ((*refusal)["objid"], "cam1");
  EXPECT_EQ((*refusal)["bucket"], bucket);
  ASSERT_TRUE(failure);
  EXPECT_EQ((*failure)["level"], "error");
  EXPECT_TRUE(exiting);
}

// The cases start from working options and break one setting, except the log settings, which are
// laid over an environment that already lacks the database host. Configuration errors are looked
// for in the log on standard output, later ones on standard error.
TEST_F(MainTest, FailuresAtStart) {
  ProcessOptions missing = Options(FreePort());
  missing.env["ORVANE_DB_SERVICE_HOST"] = std::nullopt;
  vesk::testing::ProcessResult r = vesk::testing::RunProcess(missing);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("level=fatal msg=\"Error reading config: loading configuration: required "
                       "key ORVANE_DB_SERVICE_HOST missing value\""),
            std::string::npos)
      << r.out;

  // The log settings are read first; the JSON form carries the same message.
  const struct {
    const char* key;
    const char* value;
    const char* want;
  } log_settings[] = {
      {"LOG_LEVEL", "loud",
       R"(level=fatal msg="Error reading config: loading configuration: LOG_LEVEL: not a valid )"
       R"(log level: \"loud\"")"},
      {"LOG_FORMAT", "xml",
       R"(level=fatal msg="Error reading config: loading configuration: LOG_FORMAT: not a valid )"
       R"(log format: \"xml\"")"},
      {"LOG_FORMAT", "json",
       R"("level":"fatal","msg":"Error reading config: loading configuration: required key )"
       R"(ORVANE_DB_SERVICE_HOST missing value"})"},
  };
  // Two faults are present in the first two cases, and the log setting is the one reported. In the
  // third the format is valid, so the missing host comes through, written as JSON.
  for (const auto& c : log_settings) {
    ProcessOptions o = missing;
    o.env[c.key] = c.value;
    r = vesk::testing::RunProcess(o);
    EXPECT_EQ(r.exit_code, 1) << c.value;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }

  ProcessOptions no_redis = Options(FreePort());
  no_redis.env["ORVANE_REDIS_SERVICE_PORT"] = std::to_string(FreePort());
  r = vesk::testing::RunProcess(no_redis);
  EXPECT_EQ(r.exit_code, 1);
  // rfind with position 0 tests for a prefix; what follows is the connection error, whose text is
  // left open.
  EXPECT_EQ(r.err.rfind("Failed to start service: create redis connection: ", 0), 0u) << r.err;

  ProcessOptions bad_store = Options(FreePort());
  bad_store.env["STORAGE_MEDIA_TYPE"] = "AWS.S3";
  r = vesk::testing::RunProcess(bad_store);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Failed to start service: Environment variable 'STORAGE_MEDIA_TYPE' has incorect "
            "value: AWS.S3\n");

  ProcessOptions flag = Options(FreePort());
  flag.argv.push_back("-x");
  r = vesk::testing::RunProcess(flag);
  // A bad command line ends with 2, apart from the 1 of a failed start.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -x"), std::string::npos);
}

TEST_F(MainTest, PortTakenFailsTheStart) {
  // A port another process listens on.
  const int port = FreePort();
  Child holder(Options(port));
  std::optional<std::string> line;
  // The second program may run only once the first has reported its start; otherwise either could
  // get the port.
  while ((line = holder.ReadLine()) && line->find("service started") == std::string::npos) {
  }
  ASSERT_TRUE(line);
  vesk::testing::ProcessResult r = vesk::testing::RunProcess(Options(port));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Failed to start service: listen tcp 127.0.0.1:", 0), 0u) << r.err;
}

}  // namespace
}  // namespace vesk::worker::testing
