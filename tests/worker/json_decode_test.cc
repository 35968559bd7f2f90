// Bodies of the worker's routes with keys given more than once, in several
// spellings: the one given last sets the field, as for every other key; and
// the bounds on what one body may hold.
#include "worker/util/json_decode.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "worker/models/job.h"
#include "worker/models/worker.h"
#include "worker/util/encode.h"

namespace vesk::worker {
namespace {

// Twenty keys no route knows, so that the object is large enough to be
// indexed while it is read.
std::string Filler() {
  // The result ends in a comma, so another member must follow it in the object. The names start
  // with x, by which `RepeatedKeysTakeTheirLastPlace` leaves them out.
  std::string s;
  for (int i = 0; i < 20; ++i) s += fmt::format("\"x{}\":{},", i, i);
  return s;
}

// Flattens the decoded request to "objid|bucket|from|to", or "failed" with the message, so that
// one table can compare results of different types as text. A field not given shows as empty or 0:
// {"utc_to":3} gives "||0|3".
std::string Purge(const std::string& body) {
  Result<Json> j = ParseJson(body);
  if (!j.ok()) return "failed " + j.status().message();
  PurgeRequest r;
  Status st = DecodePurgeRequest(*j, &r);
  if (!st.ok()) return "failed " + st.message();
  return fmt::format("{}|{}|{}|{}", r.ObjID, r.Bucket, r.TimestampFrom, r.TimestampTo);
}

std::string StatSpace(const std::string& body) {
  Result<Json> j = ParseJson(body);
  StatSpaceRequest r;
  // A parse failure and a decode failure end in the same status, so either shows up as "failed".
  Status st = j.ok() ? DecodeStatSpaceRequest(*j, &r) : j.status();
  if (!st.ok()) return "failed " + st.message();
  // Shows the list joined by commas, which would reveal a repeated array being added to the
  // earlier one instead of replacing it.
  return fmt::format("{}", fmt::join(r.ObjIDs, ","));
}

std::string Pool(const std::string& body) {
  Result<Json> j = ParseJson(body);
  CreatePoolRequest r;
  Status st = j.ok() ? DecodeCreatePoolRequest(*j, &r) : j.status();
  if (!st.ok()) return "failed " + st.message();
  return std::to_string(r.TTLHours);
}

std::string Jobs(const std::string& body) {
  // Takes the body as text and not as parsed JSON, unlike the helpers above, because the job list
  // has a decoder of its own. The jobs are encoded again for comparison, and empty fields do not
  // appear in the result.
  Result<JobList> jobs = DecodeJobListBody(body);
  if (!jobs.ok()) return "failed " + jobs.status().message();
  std::string s;
  for (const Job& j : *jobs) s += Compact(EncodeJob(j));
  return s;
}

TEST(JsonDecodeTest, TheLastOfRepeatedKeysWins) {
  const std::string f = Filler();
  const struct {
    const char* name;
    // One of the four helpers above, so each row picks the route it tests.
    std::string (*decode)(const std::string&);
    std::string body;
    std::string want;
  } cases[] = {
      {"purge: same key around another spelling", Purge,
       R"({"bucket":"x","Bucket":"","bucket":"x","objid":"o","utc_to":5})", "o|x|0|5"},
      {"purge: the same in a large object", Purge,
       "{" + f + R"("bucket":"x","Bucket":"","bucket":"x","objid":"o","utc_to":5})", "o|x|0|5"},
      {"purge: large object, repeated key first", Purge,
       R"({"bucket":"x","Bucket":"",)" + f + R"("bucket":"y","objid":"o","utc_to":5})", "o|y|0|5"},
      {"purge: another spelling last", Purge, R"({"bucket":"x","BUCKET":"y","objid":"o"})",
       "o|y|0|0"},
      {"purge: a later null leaves the field", Purge,
       R"({"bucket":"x","Bucket":"y","bucket":null})", "|y|0|0"},
      {"purge: numbers", Purge, R"({"utc_to":1,"UTC_TO":2,"utc_to":3,"Utc_From":4})", "||4|3"},
      {"purge: many repeats of one key", Purge,
       "{" + f +
           [] {
             std::string s;
             // Alternates two spellings from b0, B0 up to b99, B99, so the expected value is B99.
             for (int i = 0; i < 100; ++i)
               s += fmt::format(R"("bucket":"b{}","Bucket":"B{}",)", i, i);
             return s;
           }() +
           R"("objid":"o"})",
       "o|B99|0|0"},
      {"statSpace", StatSpace, R"({"objids":["a"],"OBJIDS":[],"objids":["b","c"]})", "b,c"},
      {"statSpace: large object", StatSpace,
       "{" + f + R"("objids":["a"],"ObjIDs":[],"objids":["b"]})", "b"},
      {"createPool", Pool, R"({"ttlHrs":1,"TTLHRS":2,"ttlHrs":3})", "3"},
      {"job: same key around another spelling", Jobs,
       R"([{"objid":"a","OBJID":"b","objid":"c","realmid":"r"}])",
       R"({"objid":"c","realmid":"r"})"},
      {"job: two spellings", Jobs, R"([{"objid":"a","OBJID":"b","realmid":"r"}])",
       R"({"objid":"b","realmid":"r"})"},
      {"job: large object", Jobs, "[{" + f + R"("location":"x","Location":"","location":"local"}])",
       R"({"location":"local"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.body), c.want) << c.body;
  }
}

TEST(JsonDecodeTest, RepeatedKeysTakeTheirLastPlace) {
  const std::string f = Filler();
  // Runs once with a small object and once with a large one, since the two may be read differently
  // but must come out the same.
  for (const std::string& filler : {std::string(), f}) {
    Result<Json> j = ParseJson("{" + filler + R"("a":1,"b":2,"a":[3],"c":4,"b":5})");
    ASSERT_TRUE(j.ok());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j->items()) {
      if (k[0] != 'x') keys.push_back(k);
    }
    // A repeated key moves to where it was last given: a, b, a, c, b leaves a, c, b.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ((*j)["a"], Json::array({3}));
    EXPECT_EQ((*j)["b"], 5);
    // Repeats do not count twice: a, b and c make 3, and the filler adds 20.
    EXPECT_EQ(j->size(), filler.empty() ? 3u : 23u);
  }
}

TEST(JsonDecodeTest, BodiesPastTheirBoundsAreRefused) {
  // Values in one document: the array and its elements.
  std::string values = "[0";
  // Starts at 2 because "[0" already holds two values, the array and its first element. The closed
  // list thus has exactly `kMaxJsonValues`, and one more ",0" goes over.
  for (size_t i = 2; i < kMaxJsonValues; ++i) values += ",0";
  EXPECT_TRUE(ParseJson(values + "]").ok());
  Result<Json> many = ParseJson(values + ",0]");
  EXPECT_EQ(many.status().code(), StatusCode::kResourceExhausted);
  EXPECT_EQ(many.status().message(), "json: more than 1000000 values");

  // Jobs in one request, on the fast path and on the full one.
  for (const char* job : {"{}", R"({"objid":"a","OBJID":"b"})"}) {
    SCOPED_TRACE(job);
    std::string list = "[";
    list += job;
    // Starts at 1 since one job is already in the list, which ends at exactly the cap. Even with
    // two members per job this is about 300000 values, well below the bound on values, so it is
    // the cap on jobs that is tested.
    for (size_t i = 1; i < kMaxJobsPerRequest; ++i) list += std::string(",") + job;
    Result<JobList> fits = DecodeJobListBody(list + "]");
    ASSERT_TRUE(fits.ok()) << fits.status().message();
    EXPECT_EQ(fits->size(), kMaxJobsPerRequest);
    Result<JobList> over = DecodeJobListBody(list + "," + job + "]");
    EXPECT_EQ(over.status().code(), StatusCode::kResourceExhausted);
    EXPECT_EQ(over.status().message(), "json: more than 100000 elements in []Job");
    // The list of jobs to delete is held to the same cap.
    Result<std::vector<DeleteJob>> over_delete = DecodeDeleteJobListBody(list + "," + job + "]");
    EXPECT_EQ(over_delete.status().code(), StatusCode::kResourceExhausted);
  }
}

TEST(JsonDecodeTest, ValidationNamesTheFirstJobsAndCountsTheRest) {
  JobList jobs(250);
  // Fills the even entries and leaves the 125 odd ones empty, so 100 are named and 25 counted.
  for (size_t i = 0; i < jobs.size(); i += 2) {
    jobs[i].ObjID = "o";
    jobs[i].RealmId = "r";
    jobs[i].Location = "cloud";
  }
  Status st = Validate(jobs);
  const std::string& text = st.message();
  EXPECT_EQ(text.rfind("[1] objid is empty,realmid is empty,location is empty; [3] ", 0), 0u);
  // Entries 1, 3, ..., 199, then 25 more.
  EXPECT_NE(text.find("; [199] objid is empty,realmid is empty,location is empty; and 25 more"),
            std::string::npos)
      << text.substr(text.size() - 200);
  // The first invalid entry past the hundred that are named.
  EXPECT_EQ(text.find("[201]"), std::string::npos);
  // A named entry takes about 57 characters, so a hundred come to roughly 5700; the bound fails if
  // the text grows with the number of jobs.
  EXPECT_LT(text.size(), 8000u);
}

}  // namespace
}  // namespace vesk::worker
