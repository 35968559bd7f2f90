// The HTTP API end to end: answers, status codes and what each route leaves
// in InfluxDB, Redis and the store.
#include <fmt/format.h>

#include "worker_fixture.h"

namespace vesk::worker::testing {
namespace {

using RoutesTest = WorkerTest;

// Answers are compared with this as a whole, so an extra or missing key fails the test as well as
// a wrong value.
const Json kOk = {{"code", 200}, {"error", ""}};

// Five jobs are sent and two points are written. The pool is looked up in the object's
// STORAGE_POOL attribute, so `caller` from the request gives way to `p1`. cam2 has no such
// attribute, cam3 is marked deleted and `gone` has no row; each of them is logged and left out,
// and the answer is still 200.
TEST_F(RoutesTest, CreateJobsRegistersJobsWithTheirPools) {
  Start();
  Sql("INSERT INTO _objs (obj, realm) VALUES ('cam1','r1'), ('cam2','r1'), ('cam3','r1')");
  Sql("INSERT INTO _obj_attr VALUES ('cam1','STORAGE_POOL','p1'), ('cam2','OTHER','x'), "
      "('cam3','STORAGE_POOL','p3')");
  // The attribute row of cam3 stays in place, so it is the deleted mark alone that keeps its pool
  // from being found.
  Sql("UPDATE _objs SET deleted = 1 WHERE obj = 'cam3'");

  Answer a = Post("/job", R"([
      {"objid":"cam1","realmid":"r1","stream":1,"codec":7,"ts":1000,"size":500,"poolid":"caller"},
      {"objid":"cam1","realmid":"r1","stream":2,"ts":1000,"size":10,"location":"local"},
      {"objid":"cam2","realmid":"r1","stream":1,"ts":1000,"size":1},
      {"objid":"cam3","realmid":"r1","stream":1,"ts":1000,"size":1},
      {"objid":"gone","realmid":"r1","stream":1,"ts":1000,"size":1}])");
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, kOk);

  Json series = InfluxSeries("SELECT * FROM jobs GROUP BY *");
  ASSERT_TRUE(series.is_array()) << series;
  ASSERT_EQ(series.size(), 2u) << series;
  // The order of the two series is not relied on; they are told apart by their location tag. The
  // first job was sent without a location and is the one stored as `cloud`.
  const Json& cloud = series[0]["tags"]["location"] == "cloud" ? series[0] : series[1];
  const Json& local = series[0]["tags"]["location"] == "cloud" ? series[1] : series[0];
  EXPECT_EQ(cloud["tags"], (Json{{"codec", "7"},
                                 {"location", "cloud"},
                                 {"objid", "cam1"},
                                 {"poolid", "p1"},
                                 {"realmid", "r1"},
                                 {"stream", "1"}}));
  // A row is the time and the size field: ts 1000 is 16 minutes and 40 seconds after the epoch.
  // The other values of the job are tags, which InfluxDB keeps as text.
  EXPECT_EQ(cloud["values"], (Json::array({Json::array({"1970-01-01T00:16:40Z", 500})})));
  EXPECT_EQ(local["tags"]["location"], "local");
  // A codec missing from the request is written as 0, not left out of the tags.
  EXPECT_EQ(local["tags"]["codec"], "0");
  for (const char* id : {"cam2", "cam3", "gone"}) {
    EXPECT_TRUE(log_.WaitFor(fmt::format("could not get poolid for objid '{}'", id), 1s)) << id;
  }
  // The total counts the jobs received, not the two that were written.
  EXPECT_TRUE(log_.WaitFor("msg=\"create jobs: 5 total\"", 1s));
}

// InfluxDB identifies a point by its tags and time, so two jobs that differ in size alone are one
// point and the later one stays. An empty list and null are both answered as success, without a
// write or a log line.
TEST_F(RoutesTest, CreateJobsSameSecondOverwritesAndEmptyListWritesNothing) {
  Start();
  Sql("INSERT INTO _objs (obj, realm) VALUES ('cam1','r1')");
  Sql("INSERT INTO _obj_attr VALUES ('cam1','STORAGE_POOL','p1')");
  EXPECT_EQ(Post("/job", "[]").body, kOk);
  EXPECT_EQ(Post("/job", "null").body, kOk);
  // A query that finds no points gives null here, not an empty array.
  EXPECT_TRUE(InfluxSeries("SELECT * FROM jobs").is_null());
  EXPECT_EQ(log_.Count("create jobs"), 0);

  Answer a = Post("/job", R"([{"objid":"cam1","realmid":"r1","stream":1,"ts":5,"size":1},
                             {"objid":"cam1","realmid":"r1","stream":1,"ts":5,"size":2}])");
  EXPECT_EQ(a.status, 200);
  Json series = InfluxSeries("SELECT size FROM jobs");
  ASSERT_TRUE(series.is_array());
  EXPECT_EQ(series[0]["values"], (Json::array({Json::array({"1970-01-01T00:00:05Z", 2})})));
}

// InfluxDB drops points older than the retention period. With the period cut to one hour, the job
// of second 100 in 1970 is lost and the one stamped now is kept, and the caller still gets 200.
TEST_F(RoutesTest, CreateJobsPointsBeyondRetentionCountAsSuccess) {
  Start();
  Sql("INSERT INTO _objs (obj, realm) VALUES ('cam1','r1')");
  Sql("INSERT INTO _obj_attr VALUES ('cam1','STORAGE_POOL','p1')");
  ASSERT_TRUE(influx_client_
                  ->Query("ALTER RETENTION POLICY autogen ON " + influx_db_ +
                              " DURATION 1h SHARD DURATION 1h",
                          "", nullptr)
                  .status.ok());
  // The clock is read just before the request, so the second job lies well within the hour.
  const int64_t now = Time::Now().sec;
  Answer a = Post("/job", fmt::format(R"([{{"objid":"cam1","realmid":"r1","ts":100,"size":1}},
                                         {{"objid":"cam1","realmid":"r1","ts":{},"size":2}}])",
                                      now));
  EXPECT_EQ(a.status, 200) << a.text;
  Json series = InfluxSeries("SELECT size FROM jobs");
  ASSERT_TRUE(series.is_array());
  EXPECT_EQ(series[0]["values"].size(), 1u);
}

// Job 0 has no location and is still accepted, although Validate reports an empty location on a
// bare list. One incomplete job refuses the whole request.
TEST_F(RoutesTest, CreateJobsValidation) {
  Start();
  Answer a = Post("/job", R"([{"objid":"a","realmid":"r"},{"objid":"b"},{"realmid":"r"}])");
  EXPECT_EQ(a.status, 400);
  // The text ends in a blank because no single parameter is named; the indexes and fields stand in
  // the debug message instead.
  EXPECT_EQ(a.body["error"], "Missing/invalid request params ");
  EXPECT_FALSE(a.body.contains("code"));
  EXPECT_EQ(a.body["debug"]["message"], "[1] realmid is empty; [2] objid is empty");
}

// In line protocol a newline ends the point, so the rest of the first realm would be read as a
// second one. A backslash at the end of a tag value would escape the separator that follows, and
// one before a comma reads as an escaped comma. Such a request is refused as a whole, before
// anything is written.
TEST_F(RoutesTest, CreateJobsRefusesValuesLineProtocolCannotCarry) {
  Start();
  Sql("INSERT INTO _objs (obj, realm) VALUES ('cam1','r1')");
  Sql("INSERT INTO _obj_attr VALUES ('cam1','STORAGE_POOL','p1')");
  for (const char* realm : {"r1\njobs,objid=x size=1i 1", "r1\\", "r\\,1"}) {
    SCOPED_TRACE(realm);
    // The body is built as a document and dumped, so the newline and the backslashes get their
    // JSON escapes and reach the service unchanged.
    Json body = Json::array({Json{{"objid", "cam1"}, {"realmid", realm}, {"ts", 1}}});
    Answer a = Post("/job", body.dump());
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.body["error"], "Missing/invalid request params ");
    EXPECT_EQ(a.body["debug"]["message"],
              "job 0: tag realmid holds a character line protocol cannot carry");
  }
  EXPECT_TRUE(InfluxSeries("SELECT * FROM jobs").is_null());

  // Blanks, commas and equals signs are escaped and come back as sent.
  Answer a = Post("/job", R"([{"objid":"cam1","realmid":"r 1,x=y","ts":1}])");
  EXPECT_EQ(a.status, 200) << a.text;
  // Grouping by the tag puts its value into the tags of the series, where it can be compared with
  // what was sent.
  Json series = InfluxSeries("SELECT * FROM jobs GROUP BY realmid");
  ASSERT_TRUE(series.is_array());
  EXPECT_EQ(series[0]["tags"]["realmid"], "r 1,x=y");
}

// A backslash that line protocol reads as itself is stored as sent.
TEST_F(RoutesTest, CreateJobsKeepsBackslashesInIds) {
  Start();
  const std::string id = R"(a\"; DROP MEASUREMENT jobs)";
  // Dollar quoting takes the id literally, backslash and quotes included, so the row holds the
  // same characters as the request.
  Sql("INSERT INTO _objs (obj, realm) VALUES ($q$" + id + "$q$, 'r1')");
  Sql("INSERT INTO _obj_attr VALUES ($q$" + id + "$q$, 'STORAGE_POOL', 'p1')");
  Json body = Json::array({Json{{"objid", id}, {"realmid", "r1"}, {"ts", 1}}});
  Answer a = Post("/job", body.dump());
  EXPECT_EQ(a.status, 200) << a.text;
  // The id is bound as a query parameter, so the check needs no escaping of its own and can find
  // the point only if the id was stored exactly as sent.
  InfluxQueryResult r =
      influx_client_->Query("SELECT * FROM jobs WHERE objid = $id", influx_db_, {{"id", id}});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  const Json& res = (*r.response)["results"][0];
  ASSERT_TRUE(res.contains("series")) << r.response->dump();
  EXPECT_EQ(res["series"][0]["values"].size(), 1u);
}

// Four requests give three tasks: an empty delete list is answered as success but queues nothing.
// Reading the Redis list from 0 to -1 returns all of it, head first, and removes nothing.
TEST_F(RoutesTest, QueueingRoutesPushTasksInOrder) {
  Start();  // no worker threads: the tasks stay queued
  EXPECT_EQ(Post("/purge", R"({"objid":"cam1","bucket":"b","utc_from":1,"utc_to":2})").body, kOk);
  EXPECT_EQ(Post("/job/delete", R"([{"objid":"cam1","stream":1,"to":9}])").body, kOk);
  EXPECT_EQ(Post("/job/delete", "[]").body, kOk);
  EXPECT_EQ(Post("/statSpace", R"({"objids":["a","b"]})").body, kOk);

  auto list = redis().Command({"LRANGE", "VESK_WORKER_QUEUE", "0", "-1"});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->elements.size(), 3u);
  EXPECT_EQ(
      list->elements[0].str,
      R"({"cmd":"purge","objid":"cam1","params":{"bucket":"b","utc_from":1,"utc_to":2},"started":0})");
  EXPECT_EQ(list->elements[1].str,
            R"({"cmd":"deleteJobs","jobs":[{"objid":"cam1","stream":1,"to":9}],"started":0})");
  EXPECT_EQ(list->elements[2].str, R"({"cmd":"statSpace","objids":["a","b"],"started":0})");
}

// Only the first missing parameter is named: `{}` lacks all three purge fields and the answer says
// `bucket`. An end time of 0 counts as missing. Here `debug` is null, unlike the object that a
// body which cannot be decoded gets.
TEST_F(RoutesTest, ParameterChecks) {
  Start();
  struct Case {
    std::string path, body, param;
  };
  const std::vector<Case> cases = {
      {"/purge", R"({"objid":"a","utc_to":5})", "bucket"},
      {"/purge", R"({"bucket":"b","utc_to":5})", "objid"},
      {"/purge", R"({"bucket":"b","objid":"a","utc_to":0})", "utc_to"},
      {"/purge", "{}", "bucket"},
      {"/statSpace", R"({"objids":[]})", "objids"},
      {"/statSpace", "{}", "objids"},
  };
  for (const Case& c : cases) {
    Answer a = Post(c.path, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body,
              (Json{{"error", "Missing/invalid request params " + c.param}, {"debug", nullptr}}))
        << a.text;
  }
  // A refused request must not leave a task behind.
  EXPECT_TRUE(redis().Command({"LLEN", "VESK_WORKER_QUEUE"})->integer == 0);
}

// The number at the end of a pool name is the lifetime in days, rounded up: 1 and 24 hours give 1,
// 25 and 48 give 2, 49 gives 3, and 0 stays 0.
TEST_F(RoutesTest, HealthBucketsAndPools) {
  Start();
  Answer a = Get("/health?checkid=abc");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"error", ""}, {"checkid", "abc"}}));
  EXPECT_EQ(Get("/health").body, (Json{{"error", ""}, {"checkid", ""}}));

  a = Get("/listBuckets");
  // With no buckets the value is null, not an empty array.
  EXPECT_EQ(a.body, (Json{{"code", 200}, {"error", ""}, {"buckets", nullptr}}));

  const std::vector<std::pair<int, std::string>> pools = {{0, "proj-oska-0"},  {1, "proj-oska-1"},
                                                          {24, "proj-oska-1"}, {25, "proj-oska-2"},
                                                          {48, "proj-oska-2"}, {49, "proj-oska-3"}};
  for (const auto& [hours, name] : pools) {
    a = Post("/createPool", fmt::format(R"({{"ttlHrs":{}}})", hours));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (Json{{"code", 200}, {"error", ""}, {"bucket", name}})) << hours;
  }
  a = Get("/listBuckets");
  // Six requests made four buckets: asking again for one that exists is answered as success with
  // the same name.
  EXPECT_EQ(a.body["buckets"], (Json{"proj-oska-0", "proj-oska-1", "proj-oska-2", "proj-oska-3"}));
}

TEST_F(RoutesTest, StorageFailuresAnswer11031) {
  Start();
  // A file where the store's root should be makes every listing fail.
  vesk::testing::TempDir other;
  std::filesystem::remove_all(store_dir_.path());
  vesk::testing::WriteFile(store_dir_.path(), "not a directory");
  Answer a = Get("/listBuckets");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["code"], 11031);
  EXPECT_EQ(a.body["error"], "Error in critical subsystem, contact Hosting Support");
  // rfind with position 0 can match only at the start, so this tests a prefix; what follows it
  // depends on the system.
  EXPECT_EQ(a.body["debug"]["message"].get<std::string>().rfind("list buckets: ", 0), 0u) << a.text;
  EXPECT_TRUE(a.body["debug"].contains("stack"));
  a = Post("/createPool", R"({"ttlHrs":5})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["debug"]["message"].get<std::string>().rfind("create pool: ", 0), 0u);
  // The directory is put back so that the next failure comes from the dropped table alone.
  std::filesystem::remove(store_dir_.path());
  std::filesystem::create_directories(store_dir_.path());

  Sql("DROP TABLE vesk_bw_cache");
  a = Post("/statBandwidth", "");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(
      a.body["debug"]["message"].get<std::string>().rfind("stat bandwidth: insert bw stat: ", 0),
      0u)
      << a.text;
}

// Malformed requests of every kind get their answer shape; the service stays up.
TEST_F(RoutesTest, BadInputTable) {
  Start();
  Sql("INSERT INTO _objs (obj, realm) VALUES ('cam1','r1')");
  Sql("INSERT INTO _obj_attr VALUES ('cam1','STORAGE_POOL','p1')");
  // These 40 MiB are refused for their size. Were they parsed, blanks alone would give the 400 for
  // bad input, as the three blanks in the table do.
  const std::string big(40 << 20, ' ');
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;  // expected "error" text ("" = do not check)
  };
  const std::string input = "Missing/invalid request params input json";
  // Paths are written in full because Send uses them as they stand, while Post and Get add the
  // `/vesk-worker` prefix; that is how `/job` alone can be tried as an unknown path. A null
  // `utc_to` decodes to zero, so it passes the decoder and is refused by the parameter check
  // instead.
  const std::vector<Case> cases = {
      {"POST", "/vesk-worker/job", "", 400, input},
      {"POST", "/vesk-worker/job", "   ", 400, input},
      {"POST", "/vesk-worker/job", "not json", 400, input},
      {"POST", "/vesk-worker/job", "[", 400, input},
      {"POST", "/vesk-worker/job", "{}", 400, input},
      {"POST", "/vesk-worker/job", "5", 400, input},
      {"POST", "/vesk-worker/job", "[null]", 400, input},
      {"POST", "/vesk-worker/job", R"([{"objid":"cam1","realmid":"r1"},null])", 400, input},
      {"POST", "/vesk-worker/job", "[1,2]", 400, input},
      {"POST", "/vesk-worker/job", R"([{"objid":5}])", 400, input},
      {"POST", "/vesk-worker/job", R"([{"stream":"1"}])", 400, input},
      {"POST", "/vesk-worker/job", R"([{"ts":1.5}])", 400, input},
      {"POST", "/vesk-worker/job", R"([{"size":1e400}])", 400, input},
      {"POST", "/vesk-worker/job", R"([{"objid":"a"}] trailing)", 400, input},
      {"POST", "/vesk-worker/job", "[\"\xff\"]", 400, input},
      {"POST", "/vesk-worker/job", R"([{"objid":"x' OR '1'='1","realmid":"r"}])", 200, ""},
      {"POST", "/vesk-worker/job", R"([{"objid":"x\"; DROP MEASUREMENT jobs; --","realmid":"r"}])",
       200, ""},
      {"POST", "/vesk-worker/job", R"([{"objid":"cam1","realmid":"r\\"}])", 400,
       "Missing/invalid request params "},
      {"POST", "/vesk-worker/job/delete", "", 400, input},
      {"POST", "/vesk-worker/job/delete", "[null]", 400, input},
      {"POST", "/vesk-worker/job/delete", R"({"objid":"a"})", 400, input},
      {"POST", "/vesk-worker/job/delete", R"([{"to":"9"}])", 400, input},
      {"POST", "/vesk-worker/purge", "", 400, input},
      {"POST", "/vesk-worker/purge", "[]", 400, input},
      {"POST", "/vesk-worker/purge", R"({"objid":"a","bucket":"b","utc_from":"1","utc_to":2})", 400,
       input},
      {"POST", "/vesk-worker/purge", R"({"objid":["a"],"bucket":"b","utc_to":2})", 400, input},
      {"POST", "/vesk-worker/purge", R"({"objid":"a","bucket":"b","utc_to":2.5})", 400, input},
      {"POST", "/vesk-worker/purge", R"({"objid":"a","bucket":"b","utc_to":null})", 400,
       "Missing/invalid request params utc_to"},
      {"POST", "/vesk-worker/statSpace", R"({"objids":"a"})", 400, input},
      {"POST", "/vesk-worker/statSpace", R"({"objids":[1]})", 400, input},
      {"POST", "/vesk-worker/statSpace", "{", 400, input},
      {"POST", "/vesk-worker/reportBandwidth", "x", 400, input},
      {"POST", "/vesk-worker/reportBandwidth", R"({"time":"5","stat":[]})", 400, input},
      {"POST", "/vesk-worker/reportBandwidth", R"({"time":5,"stat":[{"a":"1"}]})", 400, input},
      {"POST", "/vesk-worker/reportBandwidth", R"({"time":5,"stat":{"a":1}})", 400, input},
      {"POST", "/vesk-worker/reportBandwidth", R"({"time":5,"stat":[]})", 200, ""},
      {"POST", "/vesk-worker/createPool", R"({"ttlHrs":"5"})", 400, input},
      {"POST", "/vesk-worker/createPool", "", 400, input},
      {"POST", "/vesk-worker/job", big, 413, "Payload Too Large"},
      {"GET", "/vesk-worker/job", "", 404, "Not Found"},
      {"PUT", "/vesk-worker/purge", "{}", 404, "Not Found"},
      {"DELETE", "/vesk-worker/job", "[]", 404, "Not Found"},
      {"POST", "/vesk-worker/health", "{}", 404, "Not Found"},
      {"POST", "/vesk-worker/listBuckets", "{}", 404, "Not Found"},
      {"GET", "/vesk-worker/createPool", "", 404, "Not Found"},
      {"GET", "/vesk-worker/", "", 404, "Not Found"},
      {"GET", "/vesk-worker", "", 404, "Not Found"},
      {"GET", "/", "", 404, "Not Found"},
      {"POST", "/job", "[]", 404, "Not Found"},
      {"GET", "/vesk-worker/health/../listBuckets", "", 404, "Not Found"},
      {"GET", "/VESK-WORKER/health", "", 404, "Not Found"},
  };
  for (const Case& c : cases) {
    // The body is cut to 60 characters to keep the 40 MiB one out of the trace.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    Answer a = Send(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << a.text;
    }
    if (c.status == 400 && c.error == input) {
      EXPECT_TRUE(a.body["debug"].is_object()) << a.text;
    }
    // 404 and 413 answers have to be JSON objects too.
    if (c.status > 400) {
      EXPECT_TRUE(a.body.is_object()) << a.text;
    }
  }
  // HEAD is no GET: it runs no handler (no bucket listing, no ping).
  for (const char* path : {"/vesk-worker/health", "/vesk-worker/listBuckets"}) {
    // The client is used directly because an answer to HEAD carries no body, so only the status
    // can be checked.
    httplib::Result head = http_->Head(path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404) << path;
  }
  EXPECT_EQ(Get("/health").status, 200);
  // Injection attempts were stored as plain values, not run.
  Json series = InfluxSeries("SELECT * FROM jobs GROUP BY objid");
  EXPECT_TRUE(series.is_null()) << series;  // their objects have no pool
  // The purge, delete and statSpace requests of the table were all refused, so none of them may
  // have queued a task.
  EXPECT_EQ(redis().Command({"LLEN", "VESK_WORKER_QUEUE"})->integer, 0);
}

// Pasted into a query between quotes, this id would end the string and add a pattern that matches
// every object. Both objects have a pool of their own here, so both jobs are stored and have to
// end up in two separate series.
TEST_F(RoutesTest, InjectionInObjectIdsReachesNothing) {
  Start();
  const std::string evil = "cam1' OR objid =~ /.*/ OR objid = '";
  Sql("INSERT INTO _objs (obj, realm) VALUES ('cam1','r1'), ($$" + evil + "$$,'r1')");
  Sql("INSERT INTO _obj_attr VALUES ('cam1','STORAGE_POOL','p1'), ($$" + evil +
      "$$,'STORAGE_POOL','p2')");
  Json jobs = Json::array();
  jobs.push_back({{"objid", "cam1"}, {"realmid", "r1"}, {"ts", 10}, {"size", 1}});
  jobs.push_back({{"objid", evil}, {"realmid", "r1"}, {"ts", 10}, {"size", 1}});
  ASSERT_EQ(Post("/job", jobs.dump()).status, 200);
  Json series = InfluxSeries("SELECT * FROM jobs GROUP BY objid");
  ASSERT_TRUE(series.is_array());
  ASSERT_EQ(series.size(), 2u);
  // InfluxDB returns grouped series sorted by tag value, and `cam1` is a prefix of the other id,
  // so the longer one comes second.
  EXPECT_EQ(series[1]["tags"]["objid"], evil);
}

// The request is refused with 400 and still gets its line, which carries the final status and the
// full path.
TEST_F(RoutesTest, RequestsAreLogged) {
  Start();
  Post("/purge", "{}");
  auto line = log_.WaitFor("msg=request", 2s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("method=POST path=/vesk-worker/purge status=400"), std::string::npos)
      << *line;
  EXPECT_NE(line->find("client=127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace vesk::worker::testing
