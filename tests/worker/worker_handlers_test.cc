// The HTTP handlers on fake facets: for every route, what each request is
// answered (status and the whole JSON body) and which facet call it makes
// with which arguments. No database is involved.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "worker/service/service.h"
#include "worker/util/encode.h"

namespace vesk::worker {
namespace {

using Body = nlohmann::json;  // answers compare without regard to key order

// Every facet in one fake: each call is recorded as one line of text; a
// failure text set for an operation makes it fail with that text, and the
// text "throw" makes it throw.
class FakeStore final : public Jobs,
                        public Conf,
                        public Worker,
                        public Bandwidth,
                        public HealthChecker,
                        public Lifecycle {
 public:
  // Keyed by operation name for Call, or by "ready:" plus a dependency's name for CheckReadiness.
  // Handlers read it on the service's threads, so Reset replaces it under mu_.
  std::map<std::string, std::string> fail;
  // GetStoragePoolsMap answers from this map (ids it lacks are not found).
  StoragePoolMap pools = {{"cam1", "p1"}, {"cam2", "p2"}, {"nopool", ""}};
  // Left unset, this is answered as a JSON null. Reset does not touch it, so a value put here
  // stays for the later requests of the same test.
  Names buckets;

  // Sets the failures and forgets the recorded calls under one lock, so a request sees either the
  // old state or the new one. The pools and buckets are kept.
  void Reset(std::map<std::string, std::string> failures) {
    std::lock_guard<std::mutex> lock(mu_);
    fail = std::move(failures);
    calls_.clear();
  }

  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  Status Create(const JobList& jobs) override {
    // Starts as an explicit array because a default JSON value is null: an empty batch must be
    // recorded as "Create []". Each job goes through EncodeJob, so the expected text also pins the
    // key order and which fields are left out.
    Json list = Json::array();
    for (const Job& j : jobs) list.push_back(EncodeJob(j));
    return Call("Create", Compact(list));
  }
  Status Delete(const std::vector<DeleteJob>& jobs) override {
    return Call("Delete", std::to_string(jobs.size()));
  }

  // No case expects this lookup or the next four below, up to GetRealmsMap, so a handler that
  // began to use one would fail on the extra recorded line.
  Result<Object> GetObject(const std::string& objid, bool) override {
    return Call("GetObject", objid);
  }
  Result<ObjectMap> GetObjects(const ObjectSelector&, bool) override {
    return Call("GetObjects", "");
  }
  Result<ObjAttr> GetObjectAttributes(const ObjectSelector&) override {
    return Call("GetObjectAttributes", "");
  }
  std::map<std::string, ObjectDescriptor> GetObjectDescriptors(
      const std::vector<std::string>&) override {
    (void)Call("GetObjectDescriptors", "");
    return {};
  }
  Result<RealmsMap> GetRealmsMap(const std::vector<std::string>&) override {
    return Call("GetRealmsMap", "");
  }
  Result<StoragePoolMap> GetStoragePoolsMap(const ObjectSelector& sel) override {
    std::vector<std::string> ids = sel.ObjidList.value_or(std::vector<std::string>{"<none>"});
    std::sort(ids.begin(), ids.end());
    std::string args = fmt::format("ids={}", fmt::join(ids, ","));
    // Only the id list selects.
    if (!sel.Type.empty() || !sel.Realm.empty() || !sel.AttrVals.empty() || !sel.AttrList.empty()) {
      // Marks a selector that filters by anything besides the ids; no expected call has this
      // suffix, so such a selector fails the case.
      args += " and more";
    }
    // The call is recorded before the failure is returned, so failing cases still list it.
    if (Status st = Call("GetStoragePoolsMap", args); !st.ok()) return st;
    StoragePoolMap out;
    for (const std::string& id : ids) {
      // An unknown id is left out of the answer, while "nopool" is returned with an empty pool.
      // The handler has to drop the job in both cases.
      if (auto it = pools.find(id); it != pools.end()) out.insert(*it);
    }
    return out;
  }

  Status queueTask(const WorkerTask& task) override { return Call("queueTask", task.String()); }
  Status PurgeCloudContent(const std::string& objid, const std::string& bucket, int64_t from,
                           int64_t to) override {
    return Call("PurgeCloudContent", fmt::format("{} {} {} {}", objid, bucket, from, to));
  }
  Status DeleteJobs(const std::vector<DeleteJob>& jobs) override {
    // Wraps the jobs in a task so that the record is the task's own JSON text. The start time is
    // left as constructed, which is why the expected lines end in "started":0.
    DeleteJobsTask t;
    t.Jobs = jobs;
    return Call("DeleteJobs", t.String());
  }
  Status StatSpace(const std::vector<std::string>& objids) override {
    // The order is kept here, unlike in GetStoragePoolsMap, so a case can check that the handler
    // passes the ids on as they were sent.
    return Call("StatSpace", fmt::format("{}", fmt::join(objids, ",")));
  }
  Result<Names> ListBuckets() override {
    if (Status st = Call("ListBuckets", ""); !st.ok()) return st;
    return buckets;
  }
  Result<std::string> CreatePool(int64_t ttl_hours) override {
    if (Status st = Call("CreatePool", std::to_string(ttl_hours)); !st.ok()) return st;
    // The name is built from the argument, so the answer shows which value arrived: 25 gives
    // "proj-oska-25".
    return fmt::format("proj-oska-{}", ttl_hours);
  }
  void ProcessQueue(int) override {}

  Status Report(const BandwidthReport* report) override {
    std::string args = "null";
    if (report != nullptr) {
      // Sorted because a case should not depend on the order ObjIDs gives. Repeats stay, so an id
      // present in two maps is listed twice, and the map count includes entries that were null in
      // the request.
      std::vector<std::string> ids = report->ObjIDs();
      std::sort(ids.begin(), ids.end());
      args = fmt::format("time={} maps={} ids={}", report->UnixTime, report->Stat.size(),
                         fmt::join(ids, ","));
    }
    return Call("Report", args);
  }
  Status Stat() override { return Call("Stat", ""); }

  Status CheckHealth() override { return Call("CheckHealth", ""); }
  // Each dependency fails as "ready:<name>" is set to.
  std::vector<Readiness> CheckReadiness(std::chrono::milliseconds) override {
    (void)Call("CheckReadiness", "");
    // The order of the names below is the order in which /readyz is expected to list the failing
    // ones. Call has already released mu_ by now; the mutex is not recursive, so taking it in the
    // loop while Call held it would deadlock.
    std::vector<Readiness> out;
    for (const char* name : {"postgres", "redis", "influxdb", "store"}) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = fail.find(std::string("ready:") + name);
      out.push_back(
          {name, it == fail.end() ? Status::OK() : Status(StatusCode::kUnavailable, it->second)});
    }
    return out;
  }

  Status Connect() override { return Status::OK(); }
  Status Close() override { return Status::OK(); }
  void Stop() override {}

  // One object fills all six places, so calls to different facets land in a single list and their
  // relative order can be checked.
  Facets facets() { return Facets{this, this, this, this, this, this}; }

 private:
  // Shared by the operations above: it records the call, then looks up the failure set for it. The
  // record comes first, so a call that fails or throws is still listed.
  Status Call(const std::string& op, const std::string& args) {
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An operation without arguments is recorded as its bare name, with no trailing space, as in
      // "ListBuckets".
      calls_.push_back(args.empty() ? op : op + " " + args);
      auto it = fail.find(op);
      if (it == fail.end()) return Status::OK();
      // Copied while the lock is held, because Reset may replace the map once it is released.
      failure = it->second;
    }
    // The operation's name is part of the text so that ThrowingFacet can find it in the service's
    // log.
    if (failure == "throw") throw std::runtime_error("fake " + op + " threw");
    return Status(StatusCode::kUnavailable, failure);
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The storage-failure answer for a failure whose text reads `message`.
Body DBFailure(const std::string& message) {
  // The message is the final text, including any prefix the handler adds. For example a StatSpace
  // failure "redis down" is expected as "statSpace: redis down".
  return {{"code", 11031},
          {"error", "Error in critical subsystem, contact Hosting Support"},
          {"debug", {{"message", message}, {"stack", message}}}};
}

// The bad-request answer naming `params`; a null debug unless given.
Body BadParams(const std::string& params, Body debug = nullptr) {
  // With empty params the error text keeps its trailing space. The debug key is present even when
  // it is null, and the whole-body comparison would fail without it.
  return {{"error", "Missing/invalid request params " + params}, {"debug", debug}};
}

// Stands for a "debug" object whose text is the decoder's own.
const Body kAnyDebug = "<decoding failure>";

// The code in the body repeats the HTTP status. There is no debug key here, so a success answer
// that carried one would not match.
const Body kOk = {{"code", 200}, {"error", ""}};
const Body kNotFound = {{"code", 404}, {"error", "Not Found"}};

// One request, what the facets are set to do, and what must follow.
struct Case {
  // The target may carry a query string. An empty body is sent without a Content-Type header.
  std::string method, target, body;
  std::map<std::string, std::string> fail;  // facet operation -> failure text
  int status;
  Body answer;
  // In call order. An empty list means that the request must be answered without reaching a facet
  // at all, as for input that is refused.
  std::vector<std::string> calls;
};

// Checks one answer against its case: the whole body, with kAnyDebug for a
// decoding failure's debug object (whose message and stack are one text).
void ExpectAnswer(const Case& c, int status, const std::string& content_type,
                  const std::string& text);

class HandlersTest : public ::testing::Test {
 protected:
  // The service on a free loopback port over a fresh fake.
  void Start() {
    fake_ = std::make_unique<FakeStore>();
    config_.ServiceHost = "127.0.0.1";
    // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
    // number is known after Open and is read back with port().
    config_.ServicePort = 0;
    config_.PurgeThreads = 0;
    log_.clear();
    service_ = std::make_unique<Service>(config_, Logger([this](std::string_view line) {
                                           // The service may log from its own threads while the
                                           // test thread reads the lines through LogLines.
                                           std::lock_guard<std::mutex> lock(log_mu_);
                                           log_.emplace_back(line);
                                         }),
                                         fake_->facets(), Service::Options());
    // Open comes before the client is made, because the client needs the port that Open binds.
    ASSERT_TRUE(service_->Open().ok());
    http_ = std::make_unique<httplib::Client>("127.0.0.1", service_->port());
  }

  void TearDown() override {
    // A test that never called Start has no service to close. Closing here, before the fixture's
    // members are destroyed, ends the service while the fake and the log it uses still exist.
    if (service_) {
      EXPECT_TRUE(service_->Close().ok());
    }
  }

  struct Answer {
    // Stays 0 when no HTTP answer arrived. No case expects 0, so a broken connection shows up as a
    // wrong status.
    int status = 0;
    std::string content_type;
    std::string text;
  };

  Answer Send(const std::string& method, const std::string& target, const std::string& body) {
    // Built by hand instead of with Get or Post, so that one function can send whatever method a
    // case names, such as PATCH or OPTIONS.
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.body = body;
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    httplib::Result r = http_->send(req);
    if (!r) return {};
    return {r->status, r->get_header_value("Content-Type"), r->body};
  }

  // Each case on the running service (started when not yet), with the
  // fake's failures set and its calls cleared first.
  void RunCases(const std::vector<Case>& cases) {
    // A test may call Start itself first, or call RunCases and then send more requests to the same
    // service.
    if (!service_) Start();
    for (const Case& c : cases) {
      // Names the request in each failure message, since all the cases of a table share the same
      // assertion lines.
      SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
      // Must come before Send: otherwise the calls of the previous case would be counted in this
      // one and its failures would still apply.
      fake_->Reset(c.fail);
      Answer a = Send(c.method, c.target, c.body);
      ExpectAnswer(c, a.status, a.content_type, a.text);
      EXPECT_EQ(fake_->Calls(), c.calls);
    }
  }

  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  Config config_;
  // Declared before service_, which refers to it through the facets, so it is destroyed after the
  // service.
  std::unique_ptr<FakeStore> fake_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<httplib::Client> http_;
  // Guards log_, which the logger's callback fills and LogLines copies.
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

void ExpectAnswer(const Case& c, int status, const std::string& content_type,
                  const std::string& text) {
  EXPECT_EQ(status, c.status) << text;
  // Holds for errors, unknown routes and probes as well as for successes.
  EXPECT_EQ(content_type, "application/json; charset=utf-8");
  // Parsing without exceptions gives a discarded value for bad JSON, so the next line can fail
  // with the raw text instead of an exception ending the test.
  Body got = Body::parse(text, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << text;
  Body want = c.answer;
  // value() throws on anything but an object, hence the first test. A missing debug key yields
  // null, which differs from the placeholder string, so such answers go straight to the plain
  // comparison.
  if (want.is_object() && want.value("debug", Body()) == kAnyDebug) {
    ASSERT_TRUE(got["debug"].is_object()) << text;
    // The size is checked before the keys are read because operator[] on a mutable object inserts
    // a missing key, which would change the count.
    EXPECT_EQ(got["debug"].size(), 2u) << text;
    const Body& message = got["debug"]["message"];
    EXPECT_TRUE(message.is_string() && !message.get<std::string>().empty()) << text;
    EXPECT_EQ(got["debug"]["stack"], message) << text;
    // Once its shape is checked, the decoder's text is replaced by the placeholder, so the
    // comparison below still covers the remaining keys of the body.
    got["debug"] = kAnyDebug;
  }
  EXPECT_EQ(got, want) << text;
}

// What the error names when a body cannot be decoded, as opposed to a decoded body in which a
// single parameter is missing.
const std::string kInput = "input json";

// It names a pool of its own, "caller", and no location. The recorded job has "p1" and "cloud"
// instead, which shows that the first is overwritten and the second filled in.
const std::string kJob1 = R"({"objid":"cam1","realmid":"r1","stream":1,"codec":7,"ts":1000,)"
                          R"("size":500,"length":4,"id":"j1","poolid":"caller"})";

// In the first case five jobs name four distinct objects, so the lookup has four ids. "nopool" and
// "gone" yield no pool, which leaves three jobs to write. Error texts count jobs from 0: in the
// validation case "[1]" is the second job. A failed lookup gets the prefix "get pools map: ",
// while the text of a failed Create is passed on unchanged. The body null counts as an empty list,
// but an empty body is a decoding failure.
TEST_F(HandlersTest, CreateJobs) {
  RunCases({
      // Pools come from the object's configuration whatever the caller
      // sent; the location defaults to "cloud"; jobs whose object has no
      // pool (or is unknown) are dropped; order is kept.
      {"POST",
       "/vesk-worker/job",
       "[" + kJob1 + R"(,
              {"objid":"nopool","realmid":"r1","location":"local"},
              {"objid":"cam2","realmid":"r2","location":"local","ts":5},
              {"objid":"gone","realmid":"r1"},
              {"objid":"cam1","realmid":"r1","stream":2}])",
       {},
       200,
       kOk,
       {"GetStoragePoolsMap ids=cam1,cam2,gone,nopool",
        R"(Create [{"id":"j1","objid":"cam1","realmid":"r1","poolid":"p1","stream":1,)"
        R"("codec":7,"ts":1000,"length":4,"size":500,"location":"cloud"},)"
        R"({"objid":"cam2","realmid":"r2","poolid":"p2","ts":5,"location":"local"},)"
        R"({"objid":"cam1","realmid":"r1","poolid":"p1","stream":2,"location":"cloud"}])"}},
      // No job left still writes (an empty batch).
      {"POST",
       "/vesk-worker/job",
       R"([{"objid":"gone","realmid":"r"}])",
       {},
       200,
       kOk,
       {"GetStoragePoolsMap ids=gone", "Create []"}},
      // Empty lists do nothing.
      {"POST", "/vesk-worker/job", "[]", {}, 200, kOk, {}},
      {"POST", "/vesk-worker/job", "null", {}, 200, kOk, {}},
      // Validation: no parameter names, the messages in debug.
      {"POST",
       "/vesk-worker/job",
       R"([{"objid":"a","realmid":"r"},{"objid":"b"},{"realmid":"r","location":""}])",
       {},
       400,
       BadParams("", {{"message", "[1] realmid is empty; [2] objid is empty"},
                      {"stack", "[1] realmid is empty; [2] objid is empty"}}),
       {}},
      // Ids line protocol cannot carry are refused before any lookup.
      {"POST",
       "/vesk-worker/job",
       R"([{"objid":"cam1","realmid":"r"},{"objid":"cam1","realmid":"r","location":"a\nb"}])",
       {},
       400,
       BadParams("", {{"message",
                       "job 1: tag location holds a character line protocol "
                       "cannot carry"},
                      {"stack",
                       "job 1: tag location holds a character line protocol "
                       "cannot carry"}}),
       {}},
      // Failures.
      {"POST",
       "/vesk-worker/job",
       "[" + kJob1 + "]",
       {{"GetStoragePoolsMap", "connection refused"}},
       500,
       DBFailure("get pools map: connection refused"),
       {"GetStoragePoolsMap ids=cam1"}},
      {"POST",
       "/vesk-worker/job",
       R"([{"objid":"cam2","realmid":"r"}])",
       {{"Create", "write points: timeout"}},
       500,
       DBFailure("write points: timeout"),
       {"GetStoragePoolsMap ids=cam2",
        R"(Create [{"objid":"cam2","realmid":"r","poolid":"p2","location":"cloud"}])"}},
      // Bodies that do not decode.
      {"POST", "/vesk-worker/job", "", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST", "/vesk-worker/job", "{}", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST", "/vesk-worker/job", "[null]", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST", "/vesk-worker/job", R"([{"ts":"1"}])", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST", "/vesk-worker/job", R"([{"size":1.5}])", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST", "/vesk-worker/job", "[] []", {}, 400, BadParams(kInput, kAnyDebug), {}},
  });
}

TEST_F(HandlersTest, CreateJobsLogs) {
  Start();
  // The answer is ignored, as the lines logged on the way are what matters. The expected total of
  // 3 counts the jobs as received, before the two without a pool are dropped.
  Send("POST", "/vesk-worker/job",
       R"([{"objid":"cam1","realmid":"r"},{"objid":"gone","realmid":"r"},
           {"objid":"nopool","realmid":"r"}])");
  // The lines are joined so that the searches do not depend on how many others the service wrote
  // or where these fall among them.
  std::string all;
  for (const std::string& l : LogLines()) all += l;
  for (const char* want : {R"(level=info msg="create jobs: 3 total")",
                           R"(level=warning msg="could not get poolid for objid 'gone'")",
                           R"(level=warning msg="could not get poolid for objid 'nopool'")"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  }
  // cam1 has a pool, so no warning may name it.
  EXPECT_EQ(all.find("'cam1'"), std::string::npos) << all;
}

// Unlike creation, deletion looks up no pool and makes the single call DeleteJobs. The encoder
// fixes the key order, so "size" comes before "location" whatever the caller sent. An absent
// "from" is left out of the task but an absent "to" is written as 0, as the failing case shows.
// Empty and null lists succeed without queuing anything.
TEST_F(HandlersTest, DeleteJobs) {
  RunCases({
      {"POST",
       "/vesk-worker/job/delete",
       R"([{"objid":"cam1","stream":1,"to":9},
                    {"objid":"cam2","location":"local","from":3,"to":4,"size":7}])",
       {},
       200,
       kOk,
       {R"(DeleteJobs {"cmd":"deleteJobs","jobs":[{"objid":"cam1","stream":1,"to":9},)"
        R"({"objid":"cam2","size":7,"location":"local","from":3,"to":4}],"started":0})"}},
      {"POST", "/vesk-worker/job/delete", "[]", {}, 200, kOk, {}},
      {"POST", "/vesk-worker/job/delete", "null", {}, 200, kOk, {}},
      {"POST",
       "/vesk-worker/job/delete",
       R"([{"objid":"cam1"}])",
       {{"DeleteJobs", "redis: EOF"}},
       500,
       DBFailure("redis: EOF"),
       {R"(DeleteJobs {"cmd":"deleteJobs","jobs":[{"objid":"cam1","to":0}],"started":0})"}},
      {"POST", "/vesk-worker/job/delete", "", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST",
       "/vesk-worker/job/delete",
       R"({"objid":"a"})",
       {},
       400,
       BadParams(kInput, kAnyDebug),
       {}},
      {"POST",
       "/vesk-worker/job/delete",
       R"([{"to":"9"}])",
       {},
       400,
       BadParams(kInput, kAnyDebug),
       {}},
      {"POST", "/vesk-worker/job/delete", "[null]", {}, 400, BadParams(kInput, kAnyDebug), {}},
  });
}

// An absent utc_from becomes 0 and is accepted, whereas utc_to is required: absent or null is
// refused, but the negative -5 passes. The body {} lacks all three required values, yet the answer
// names just the bucket, because the first failed check ends the request. A value of the wrong
// type fails earlier, in decoding, and is reported as "input json".
TEST_F(HandlersTest, Purge) {
  const std::string path = "/vesk-worker/purge";
  RunCases({
      {"POST",
       path,
       R"({"objid":"cam1","bucket":"b","utc_from":1,"utc_to":2})",
       {},
       200,
       kOk,
       {"PurgeCloudContent cam1 b 1 2"}},
      // Keys match without regard to case; unknown keys are ignored.
      {"POST",
       path,
       R"({"ObjID":"cam1","BUCKET":"b","utc_to":-5,"x":[1]})",
       {},
       200,
       kOk,
       {"PurgeCloudContent cam1 b 0 -5"}},
      // Checked in this order, each alone.
      {"POST", path, "{}", {}, 400, BadParams("bucket"), {}},
      {"POST", path, R"({"objid":"a","utc_to":5})", {}, 400, BadParams("bucket"), {}},
      {"POST", path, R"({"bucket":"b","utc_to":5})", {}, 400, BadParams("objid"), {}},
      {"POST",
       path,
       R"({"bucket":"b","objid":"a","utc_from":4})",
       {},
       400,
       BadParams("utc_to"),
       {}},
      {"POST",
       path,
       R"({"bucket":"b","objid":"a","utc_to":null})",
       {},
       400,
       BadParams("utc_to"),
       {}},
      {"POST",
       path,
       R"({"objid":"cam1","bucket":"b","utc_to":2})",
       {{"PurgeCloudContent", "redis: connection reset"}},
       500,
       DBFailure("purge: redis: connection reset"),
       {"PurgeCloudContent cam1 b 0 2"}},
      {"POST", path, "", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST", path, "[]", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST",
       path,
       R"({"objid":"a","bucket":"b","utc_from":"1","utc_to":2})",
       {},
       400,
       BadParams(kInput, kAnyDebug),
       {}},
      {"POST",
       path,
       R"({"objid":"a","bucket":"b","utc_to":2.5})",
       {},
       400,
       BadParams(kInput, kAnyDebug),
       {}},
  });
}

// An empty, null or absent list is refused by name, since it decodes but selects nothing. A string
// in place of the list, or a number inside it, fails in decoding and gives the other error.
TEST_F(HandlersTest, StatSpace) {
  const std::string path = "/vesk-worker/statSpace";
  RunCases({
      {"POST", path, R"({"objids":["b","a"]})", {}, 200, kOk, {"StatSpace b,a"}},
      {"POST", path, R"({"objids":[]})", {}, 400, BadParams("objids"), {}},
      {"POST", path, R"({"objids":null})", {}, 400, BadParams("objids"), {}},
      {"POST", path, "{}", {}, 400, BadParams("objids"), {}},
      {"POST",
       path,
       R"({"objids":["a"]})",
       {{"StatSpace", "redis down"}},
       500,
       DBFailure("statSpace: redis down"),
       {"StatSpace a"}},
      {"POST", path, R"({"objids":"a"})", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST", path, R"({"objids":[1]})", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST", path, "", {}, 400, BadParams(kInput, kAnyDebug), {}},
  });
}

// In the first case the three entries of "stat" give maps=3, the null one counting as a map
// without ids, and "a" is listed twice because two maps hold it. An empty or absent "stat" is
// answered with success but no Report call, so nothing is stored. The facet's failure text gets a
// prefix that tells the two routes apart.
TEST_F(HandlersTest, Bandwidth) {
  const std::string report = "/vesk-worker/reportBandwidth";
  const std::string stat = "/vesk-worker/statBandwidth";
  RunCases({
      {"POST",
       report,
       R"({"time":5,"stat":[{"a":1},null,{"b":2,"a":3}]})",
       {},
       200,
       kOk,
       {"Report time=5 maps=3 ids=a,a,b"}},
      // A list of nothing but null still reports.
      {"POST", report, R"({"time":5,"stat":[null]})", {}, 200, kOk, {"Report time=5 maps=1 ids="}},
      {"POST", report, R"({"time":5,"stat":[]})", {}, 200, kOk, {}},
      {"POST", report, R"({"time":5})", {}, 200, kOk, {}},
      {"POST",
       report,
       R"({"time":5,"stat":[{"a":1}]})",
       {{"Report", "begin transaction: x"}},
       500,
       DBFailure("report bandwidth: begin transaction: x"),
       {"Report time=5 maps=1 ids=a"}},
      {"POST", report, "", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST", report, R"({"time":"5","stat":[]})", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST",
       report,
       R"({"time":5,"stat":[{"a":"1"}]})",
       {},
       400,
       BadParams(kInput, kAnyDebug),
       {}},
      {"POST", report, R"({"time":5,"stat":{"a":1}})", {}, 400, BadParams(kInput, kAnyDebug), {}},
      // statBandwidth reads no body: anything goes.
      {"POST", stat, "", {}, 200, kOk, {"Stat"}},
      {"POST", stat, "not json", {}, 200, kOk, {"Stat"}},
      {"POST",
       stat,
       "",
       {{"Stat", "insert bw stat: x"}},
       500,
       DBFailure("stat bandwidth: insert bw stat: x"),
       {"Stat"}},
  });
}

// The bucket list is null in the answer while the fake's list is unset. An absent ttlHrs is passed
// on as 0. The largest 64-bit value must arrive digit for digit, which it would not if it went
// through a double: that would round it up to 9223372036854775808.
TEST_F(HandlersTest, BucketsAndPools) {
  const std::string pool = "/vesk-worker/createPool";
  RunCases({
      {"GET",
       "/vesk-worker/listBuckets",
       "",
       {},
       200,
       {{"code", 200}, {"error", ""}, {"buckets", nullptr}},
       {"ListBuckets"}},
      {"GET",
       "/vesk-worker/listBuckets",
       "",
       {{"ListBuckets", "403 Forbidden"}},
       500,
       DBFailure("list buckets: 403 Forbidden"),
       {"ListBuckets"}},
      {"POST",
       pool,
       R"({"ttlHrs":25})",
       {},
       200,
       {{"code", 200}, {"error", ""}, {"bucket", "proj-oska-25"}},
       {"CreatePool 25"}},
      {"POST",
       pool,
       "{}",
       {},
       200,
       {{"code", 200}, {"error", ""}, {"bucket", "proj-oska-0"}},
       {"CreatePool 0"}},
      {"POST",
       pool,
       R"({"ttlHrs":9223372036854775807})",
       {},
       200,
       {{"code", 200}, {"error", ""}, {"bucket", "proj-oska-9223372036854775807"}},
       {"CreatePool 9223372036854775807"}},
      {"POST",
       pool,
       R"({"ttlHrs":5})",
       {{"CreatePool", "bucket exists"}},
       500,
       DBFailure("create pool: bucket exists"),
       {"CreatePool 5"}},
      {"POST", pool, R"({"ttlHrs":"5"})", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST", pool, R"({"ttlHrs":1.5})", {}, 400, BadParams(kInput, kAnyDebug), {}},
      {"POST", pool, "", {}, 400, BadParams(kInput, kAnyDebug), {}},
  });

  // Set after the table has run, because its first case expects the list to be null.
  fake_->buckets = {"proj-oska-1", "proj-oska-3"};
  Answer a = Send("GET", "/vesk-worker/listBuckets", "");
  EXPECT_EQ(a.status, 200);
  // The inner pair of names is read as a JSON array, not an object, because its elements are plain
  // strings and not key-value pairs.
  EXPECT_EQ(Body::parse(a.text),
            (Body{{"code", 200}, {"error", ""}, {"buckets", {"proj-oska-1", "proj-oska-3"}}}));
}

// The checkid is sent back after URL decoding, so "a%20b" returns as "a b". When it is repeated
// the first one counts, and when absent it is an empty string. A success has no "code" key, and a
// failure does not repeat the checkid. The facet's failure text is passed on without a prefix.
TEST_F(HandlersTest, Health) {
  const std::string path = "/vesk-worker/health";
  RunCases({
      {"GET",
       path + "?checkid=abc",
       "",
       {},
       200,
       {{"error", ""}, {"checkid", "abc"}},
       {"CheckHealth"}},
      {"GET", path, "", {}, 200, {{"error", ""}, {"checkid", ""}}, {"CheckHealth"}},
      {"GET",
       path + "?checkid=a%20b&checkid=second",
       "",
       {},
       200,
       {{"error", ""}, {"checkid", "a b"}},
       {"CheckHealth"}},
      {"GET",
       path + "?checkid=x",
       "",
       {{"CheckHealth", "ping: 503 no leader"}},
       500,
       DBFailure("ping: 503 no leader"),
       {"CheckHealth"}},
  });
}

// Paths and methods outside the table reach no handler.
TEST_F(HandlersTest, UnknownRoutes) {
  // A known path with the wrong method is also answered 404, not 405. Matching is exact: a
  // trailing slash or a capital letter makes a path unknown.
  std::vector<Case> cases;
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/vesk-worker/job"},
           {"PUT", "/vesk-worker/job"},
           {"DELETE", "/vesk-worker/job/delete"},
           {"GET", "/vesk-worker/purge"},
           {"PATCH", "/vesk-worker/statSpace"},
           {"GET", "/vesk-worker/reportBandwidth"},
           {"GET", "/vesk-worker/statBandwidth"},
           {"POST", "/vesk-worker/listBuckets"},
           {"GET", "/vesk-worker/createPool"},
           {"POST", "/vesk-worker/health"},
           {"OPTIONS", "/vesk-worker/health"},
           {"GET", "/vesk-worker/health/"},
           {"GET", "/vesk-worker/Health"},
           {"GET", "/vesk-worker/"},
           {"GET", "/vesk-worker"},
           {"GET", "/health"},
           {"POST", "/job"},
           {"GET", "/"},
       }) {
    // The empty call list matters as much as the status: a rejected request must not have started
    // any work.
    cases.push_back({method, target, "", {}, 404, kNotFound, {}});
  }
  RunCases(cases);
}

// The probes beside the group: /livez touches nothing, /readyz names the
// dependencies that fail.
TEST_F(HandlersTest, Probes) {
  // The /livez case expects no calls even though a failure is set. For /readyz, postgres and
  // influxdb are healthy in the last case, so they appear neither in "failing" nor in "errors".
  RunCases({
      {"GET", "/livez", "", {{"CheckReadiness", "unused"}}, 200, {{"status", "ok"}}, {}},
      {"GET", "/readyz", "", {}, 200, {{"status", "ready"}}, {"CheckReadiness"}},
      {"GET",
       "/readyz",
       "",
       {{"ready:redis", "connection refused"}, {"ready:store", "no bucket"}},
       503,
       {{"status", "not ready"},
        {"failing", {"redis", "store"}},
        {"errors", {{"redis", "connection refused"}, {"store", "no bucket"}}}},
       {"CheckReadiness"}},
  });
}

// A handler whose facet throws answers 500 with the plain shape; the
// service goes on answering.
TEST_F(HandlersTest, ThrowingFacet) {
  // The exception's text is kept out of the answer, and there is no debug key, unlike in the
  // answer to a facet that returns a failure.
  const Body internal = {{"code", 500}, {"error", "Internal Server Error"}};
  RunCases({
      {"GET",
       "/vesk-worker/listBuckets",
       "",
       {{"ListBuckets", "throw"}},
       500,
       internal,
       {"ListBuckets"}},
      {"POST", "/vesk-worker/statBandwidth", "", {{"Stat", "throw"}}, 500, internal, {"Stat"}},
  });
  // Send does not reset the fake as RunCases does. This also removes the "throw" left for Stat by
  // the last case.
  fake_->Reset({{"CheckHealth", "throw"}});
  EXPECT_EQ(Send("GET", "/vesk-worker/health", "").status, 500);
  // A normal answer right after the exception shows that the service outlived it.
  EXPECT_EQ(Send("GET", "/vesk-worker/listBuckets", "").status, 200);
  std::string all;
  for (const std::string& l : LogLines()) all += l;
  // The text comes from the exception thrown in the fake, so the reason is found in the log
  // although the client never sees it.
  EXPECT_NE(all.find("recovered from panic: fake CheckHealth threw"), std::string::npos) << all;
}

}  // namespace
}  // namespace vesk::worker
