/*
 * Turns JSON text into the worker's records and back, and compares the results with exact
 * expectations; no service, store or queue is involved. Text goes through ParseJson, a decoder
 * fills a record or a list from the document, and String or an encoder writes it out again. Job
 * lists can also be decoded straight from the body, and one test holds that path to the results of
 * the first. Key order and error wording are compared literally, so changing either breaks a test
 * here.
 */
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "worker/models/bandwidth.h"
#include "worker/models/job.h"
#include "worker/models/worker.h"
#include "worker/util/encode.h"

namespace vesk::worker {
namespace {

// A parse failure is recorded but does not end the test: the caller goes on with a null document.
// Null decodes as an empty job list, so the recorded failure is what gives the mistake away.
Json Parse(const std::string& s) {
  Result<Json> j = ParseJson(s);
  EXPECT_TRUE(j.ok()) << j.status().message();
  return j.ok() ? *j : Json();
}

// Decoding succeeds in every case, as a missing field is a matter for Validate. Its message names
// the faulty elements by index, with commas between the fields of one element and "; " between
// elements. In the second case elements 0 and 1 are complete, and element 2 has a realmid alone,
// hence "[2] objid is empty,location is empty".
TEST(JobList, Validate) {
  struct Case {
    std::string body;
    std::string error;  // "" = valid
  };
  const std::vector<Case> cases = {
      {R"([{"objid":"a","realmid":"r","location":"cloud"}])", ""},
      {R"([{"objid":"a","realmid":"r","location":"l"},{"objid":"b","realmid":"r","location":"l"},
          {"realmid":"r"}])",
       "[2] objid is empty,location is empty"},
      {R"([{"objid":"a","location":"l"},{"realmid":"r","location":"l"}])",
       "[0] realmid is empty; [1] objid is empty"},
      {R"([{}])", "[0] objid is empty,realmid is empty,location is empty"},
  };
  for (const Case& tc : cases) {
    Result<JobList> jobs = DecodeJobList(Parse(tc.body));
    ASSERT_TRUE(jobs.ok());
    Status st = Validate(*jobs);
    // An OK status has an empty message, so one comparison serves valid and invalid lists.
    EXPECT_EQ(st.message(), tc.error) << tc.body;
  }
}

// Ids keep the order in which they first appear, and an empty id counts as one: a, b, a, "" gives
// a, b, "".
TEST(JobList, ObjIDListIsDistinct) {
  Result<JobList> jobs =
      DecodeJobList(Parse(R"([{"objid":"a"},{"objid":"b"},{"objid":"a"},{"objid":""}])"));
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(ObjIDList(*jobs), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(ObjIDList({}).empty());
}

// Numbers must be written as plain integers: 1e3 is refused although its value is whole, and
// 9223372036854775808 is one more than an int64 can hold. Null is accepted for a string field and
// leaves it unset, whereas a value of another type is an error.
TEST(Decoding, Rules) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  };
  // Each body is decoded as a PurgeRequest.
  const std::vector<Case> cases = {
      {"case-insensitive keys", R"({"OBJID":"x","Utc_To":5,"BUCKET":"b"})", true},
      {"unknown keys ignored", R"({"objid":"x","zzz":[1,2],"utc_to":5})", true},
      {"null leaves zero", R"({"objid":null,"utc_to":5})", true},
      {"string for number", R"({"utc_from":"5"})", false},
      {"fraction for integer", R"({"utc_to":1.5})", false},
      {"exponent for integer", R"({"utc_to":1e3})", false},
      {"integer out of range", R"({"utc_to":9223372036854775808})", false},
      {"number for string", R"({"objid":5})", false},
      {"array for object", R"([1])", false},
      {"bool for string", R"({"bucket":true})", false},
  };
  for (const Case& tc : cases) {
    PurgeRequest r;
    Status st = DecodePurgeRequest(Parse(tc.body), &r);
    EXPECT_EQ(st.ok(), tc.ok) << tc.what << ": " << st.message();
  }
  PurgeRequest r;
  // Keys that differ just in case name the same field, and the later one wins. A negative time is
  // decoded as it stands; the decoder sets no lower bound.
  ASSERT_TRUE(DecodePurgeRequest(Parse(R"({"OBJID":"x","objid":"y","utc_to":-3})"), &r).ok());
  EXPECT_EQ(r.ObjID, "y");
  EXPECT_EQ(r.TimestampTo, -3);
  Status st = DecodePurgeRequest(Parse(R"({"utc_from":"5"})"), &r);
  // The text names the JSON type, the field and the wanted type.
  EXPECT_EQ(st.message(), "json: cannot unmarshal string into field utc_from of type int64");
}

// Empty and blank input give the message "EOF", while a document cut short gives some other
// failure. Text after a complete value is refused, and so is a byte that is not valid UTF-8.
TEST(Decoding, ParseFailures) {
  EXPECT_EQ(ParseJson("").status().message(), "EOF");
  EXPECT_EQ(ParseJson("  \n").status().message(), "EOF");
  EXPECT_FALSE(ParseJson("{").ok());
  EXPECT_FALSE(ParseJson("[] x").ok());
  EXPECT_FALSE(ParseJson("\"\xff\"").ok());
}

// Null in place of the whole list means an empty list, but null as an element is an error, unlike
// null as the value of a field.
TEST(Decoding, NullElementsOfJobListsAreRefused) {
  EXPECT_FALSE(DecodeJobList(Parse(R"([{"objid":"a"},null])")).ok());
  EXPECT_FALSE(DecodeDeleteJobList(Parse(R"([null])")).ok());
  EXPECT_FALSE(DecodeJobList(Parse(R"([5])")).ok());
  EXPECT_FALSE(DecodeJobList(Parse(R"({"objid":"a"})")).ok());
  Result<JobList> none = DecodeJobList(Parse("null"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A job list of one object with `n` keys "k0".."k<n-1>" and then `tail`.
std::string ManyKeys(size_t n, std::string_view tail) {
  // Each generated pair ends in a comma, so the tail has to supply the last member without one.
  // ManyKeys(2, "\"x\":1") gives [{"k0":0,"k1":1,"x":1}].
  std::string body = "[{";
  for (size_t i = 0; i < n; ++i) body += fmt::format(R"("k{}":{},)", i, i);
  body += tail;
  body += "}]";
  return body;
}

// Objects are read in linear time whatever their size; a repeated key takes
// the later value and the later place, in small and large objects.
TEST(Decoding, LargeObjectsAndDeepNesting) {
  // Three is the least that works here: the checks below need k1 to repeat and k2 to follow it.
  for (size_t n : {3, 100000}) {
    SCOPED_TRACE(n);
    std::string body = ManyKeys(n, R"("k1":"again","objid":"x","utc_to":5,"OBJID":"y")");
    // Drops the first and last characters, the brackets of the list.
    body = body.substr(1, body.size() - 2);  // the object alone
    Result<Json> doc = ParseJson(body);
    ASSERT_TRUE(doc.ok()) << doc.status().message();
    // The tail has four members, but its k1 replaces the generated one. For n = 3 that leaves k0,
    // k2, k1, objid, utc_to, OBJID: six keys, with k1 fourth from the end. The document keeps
    // objid and OBJID apart; only the decoder treats them as one field.
    ASSERT_EQ(doc->size(), n + 3);
    auto repeated = std::prev(doc->end(), 4);
    EXPECT_EQ(repeated.key(), "k1");
    EXPECT_EQ(repeated.value(), "again");
    EXPECT_EQ(std::next(doc->begin()).key(), "k2");
    PurgeRequest r;
    ASSERT_TRUE(DecodePurgeRequest(*doc, &r).ok());
    // The document preserves order, so OBJID comes last and its value stays.
    EXPECT_EQ(r.ObjID, "y");
    EXPECT_EQ(r.TimestampTo, 5);
  }
  // The limit is 10000 levels: one more fails with the same text on both paths, and exactly 10000
  // still parses.
  const std::string deep(10001, '[');
  EXPECT_EQ(ParseJson(deep + std::string(10001, ']')).status().message(),
            "json: exceeded max depth");
  EXPECT_EQ(DecodeJobListBody(deep + std::string(10001, ']')).status().message(),
            "json: exceeded max depth");
  EXPECT_TRUE(ParseJson(std::string(10000, '[') + std::string(10000, ']')).ok());
}

// Decodes one body on both paths: the document path sets the expectation and the body path is
// under test. Failures must agree in text, successes in length and in each record.
template <typename T>
void ExpectSameDecoding(const std::string& body, Result<std::vector<T>> (*from_doc)(const Json&),
                        Result<std::vector<T>> (*from_body)(std::string_view),
                        Json (*encode)(const T&)) {
  Result<Json> doc = ParseJson(body);
  // A parse error comes before any decoding error, since the document is parsed whole first. In
  // [{"objid":"a"},{"stream":"bad"},{"x":] the bad stream stands ahead of the broken syntax, yet
  // the syntax error is the expected one, so a decoder working during the parse must not report
  // the stream at once.
  Result<std::vector<T>> want = doc.ok() ? from_doc(*doc) : Result<std::vector<T>>(doc.status());
  Result<std::vector<T>> got = from_body(body);
  // Prints the status of whichever side failed, as the other has no error to show.
  ASSERT_EQ(got.ok(), want.ok()) << body << ": " << (got.ok() ? want : got).status().message();
  if (!want.ok()) {
    EXPECT_EQ(got.status().message(), want.status().message()) << body;
    return;
  }
  ASSERT_EQ(got->size(), want->size()) << body;
  for (size_t i = 0; i < want->size(); ++i) {
    // Records are compared as encoded text, so a mismatch shows up as readable JSON.
    EXPECT_EQ(encode((*got)[i]).dump(), encode((*want)[i]).dump()) << body;
  }
}

// Bodies decoded while they are parsed must give what parsing the document
// and decoding it gives: the same jobs, or the same failure text.
TEST(Decoding, BodyDecodersMatchTheDocumentPath) {
  // Mixes valid lists, wrong types, cut-off text, repeated keys and numbers at the limits. No
  // expected result is written beside a body: the document path supplies it, so a new body needs
  // just a line here.
  const std::vector<std::string> bodies = {
      "[]",
      "null",
      " [ ] ",
      "",
      "  ",
      "[",
      "]",
      "[{}",
      "[{}]x",
      "[{},]",
      "{}",
      "\"s\"",
      "12",
      "true",
      "[null]",
      "[{},null]",
      "[{\"objid\":\"a\"},null,{\"objid\":1}]",
      "[1]",
      "[\"s\"]",
      "[[]]",
      "[[{\"objid\":\"a\"}]]",
      "[{\"objid\":\"a\",\"stream\":1,\"codec\":2,\"ts\":3,"
      "\"size\":4,\"length\":5,\"location\":\"l\",\"realmid\":\"r\",\"poolid\":\"p\",\"id\":\"i\"}"
      "]",
      R"([{"OBJID":"a","objid":"b"},{"objid":"c","OBJID":"d"}])",
      R"([{"stream":"x","codec":"y","stream":1}])",
      R"([{"stream":1.5}])",
      R"([{"ts":18446744073709551615}])",
      R"([{"ts":-9223372036854775808}])",
      R"([{"objid":null,"stream":null}])",
      R"([{"zzz":{"a":[1,{"b":null}],"c":[[]]},"objid":"k"}])",
      R"([{"objid":{"x":1}}])",
      R"([{"objid":["x"]}])",
      R"([{"objid":"a"},{"stream":"bad"},{"x":])",
      R"([{"objid":"a"},{"stream":"bad"},[1,2],null])",
      R"({"objid":"a","x":[null]})",
      R"([{"objid":"\u00e9\ud83d\ude00"}])",
      "[{\"objid\":\"\xff\"}]",
      R"([{"objid":"\ud800"}])",
      R"([{"from":1,"to":2,"objid":"a"}])",
      R"([{"to":"x"}])",
      R"([{},{},{}] )",
      "[{}]\n",
      ManyKeys(40, R"("objid":"a","stream":2,"OBJID":"b","k7":1,"stream":3)"),
      ManyKeys(40, R"("objid":"a","k7":"x")"),
      // The plain form recorders send, and its near misses.
      R"( [ {"objid" : "a", "stream":1,"codec":-2,"ts":1700000000,"size":999999999999999999} ,
           {"OBJID":"b","realmid":"r","location":"cloud","x":"y","n":null,"id":"i","length":7} ] )",
      R"([{"objid":"a","objid":null}])",
      R"([{"objid":"a","OBJID":null,"objid":"c"}])",
      R"([{"ts":1234567890123456789}])",
      R"([{"ts":-0},{"ts":0}])",
      R"([{"ts":0123}])",
      R"([{"ts":1e3}])",
      R"([{"ts":-}])",
      R"([{"x":true,"objid":"a"}])",
      R"([{"":1,"objid":"a\"b"}])",
      "[{\"objid\":\"a\tb\"}]",
      "[{\"objid\":\"a\x7f\"}]",
      R"([{"objid":"a"},])",
      R"([{"objid":"a",}])",
      R"([{"objid":"a"}]x)",
      R"([{"objid":"a"}] [])",
      R"([{"objid":"a"})",
      R"([{"objid":"a)",
      R"([{"objid":nul}])",
      R"([{"from":3,"to":-4,"objid":"a"}])",
      R"([{"objid":"cam1","realmid":1700000000,"location":"cloud"}])",
      R"([{"location":7}])",
      R"([{"stream":"1","to":"2"}])",
      R"([{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17,"objid":"z"}])",
  };
  // Each body is read as both record types. They differ in from and to, so the two runs need not
  // give the same result; what counts is that the two paths agree within a run.
  for (const std::string& body : bodies) {
    ExpectSameDecoding<Job>(body, DecodeJobList, DecodeJobListBody, EncodeJob);
    ExpectSameDecoding<DeleteJob>(body, DecodeDeleteJobList, DecodeDeleteJobListBody,
                                  EncodeDeleteJob);
  }
}

TEST(Tasks, ExactJson) {
  PurgeTask p;
  p.ObjID = "cam1";
  p.Params = {"b-oska-1", 100, 200};
  EXPECT_EQ(
      p.String(),
      R"({"cmd":"purge","objid":"cam1","params":{"bucket":"b-oska-1","utc_from":100,"utc_to":200},"started":0})");

  Result<std::vector<DeleteJob>> d =
      DecodeDeleteJobList(Parse(R"([{"to":9,"stream":1,"objid":"a"}])"));
  ASSERT_TRUE(d.ok());
  // A missing "from" becomes 0, and the text below leaves a "from" of 0 out again. The members
  // come out in a fixed order, whatever order they were read in.
  EXPECT_EQ((*d)[0].From, 0);
  DeleteJobsTask dt;
  dt.Jobs = *d;
  EXPECT_EQ(dt.String(),
            R"({"cmd":"deleteJobs","jobs":[{"objid":"a","stream":1,"to":9}],"started":0})");

  DeleteJob full;
  full.ID = "i";
  full.ObjID = "o";
  full.RealmId = "r";
  full.PoolID = "p";
  full.Stream = 2;
  full.Codec = 3;
  full.Timestamp = 4;
  full.Length = 5;
  full.Size = 6;
  full.Location = "local";
  full.From = 7;
  // Unlike "from", a "to" of 0 is written.
  full.To = 0;
  EXPECT_EQ(
      Compact(EncodeDeleteJob(full)),
      R"({"id":"i","objid":"o","realmid":"r","poolid":"p","stream":2,"codec":3,"ts":4,"length":5,"size":6,"location":"local","from":7,"to":0})");

  StatSpaceTask s;
  s.Objids = {"a", "b"};
  EXPECT_EQ(s.String(), R"({"cmd":"statSpace","objids":["a","b"],"started":0})");

  // Reads the task's own text back, as a worker does that takes it from the queue.
  PurgeTask back;
  ASSERT_TRUE(DecodePurgeTask(Parse(p.String()), &back).ok());
  EXPECT_EQ(back.Params.Bucket, "b-oska-1");
  EXPECT_EQ(back.Params.TimestampTo, 200);
}

// The streams still to walk of a purge handed back unfinished.
TEST(Tasks, PurgeStreams) {
  // No list and an empty list are different states: absent and null both give nullopt, while []
  // gives a list without streams.
  struct Case {
    const char* streams;  // the "streams" value, nullptr for none
    bool ok;
    std::optional<std::vector<int64_t>> want;
  };
  const Case cases[] = {
      {nullptr, true, std::nullopt},
      {"null", true, std::nullopt},
      {"[2,10]", true, std::vector<int64_t>{2, 10}},
      {"[]", true, std::vector<int64_t>{}},
      {R"("2")", false, std::nullopt},
      {"[1.5]", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.streams ? c.streams : "absent");
    std::string text = R"({"cmd":"purge","objid":"cam1","params":{"utc_to":2})";
    if (c.streams) text += std::string(R"(,"streams":)") + c.streams;
    text += "}";
    PurgeTask t;
    Status st = DecodePurgeTask(Parse(text), &t);
    ASSERT_EQ(st.ok(), c.ok) << st.message();
    if (!c.ok) continue;
    EXPECT_EQ(t.Streams, c.want);
    // A second trip through String shows that the difference survives writing, which a task put
    // back on the queue depends on.
    PurgeTask back;
    ASSERT_TRUE(DecodePurgeTask(Parse(t.String()), &back).ok());
    EXPECT_EQ(back.Streams, c.want) << t.String();
  }
}

// An id is returned once for each map it appears in, so "a" comes twice; the null entry adds
// nothing and is no error.
TEST(BandwidthReport, ObjIDsSkipNullMaps) {
  BandwidthReport r;
  ASSERT_TRUE(
      DecodeBandwidthReport(Parse(R"({"time":5,"stat":[{"a":1},null,{"b":2,"a":3}]})"), &r).ok());
  std::vector<std::string> ids = r.ObjIDs();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "a");
  // The first map has one key, so its place is certain. The order of keys within the second is
  // left open, hence the sort from index 1.
  std::sort(ids.begin() + 1, ids.end());
  EXPECT_EQ(ids[1], "a");
  EXPECT_EQ(ids[2], "b");
  EXPECT_FALSE(DecodeBandwidthReport(Parse(R"({"stat":[{"a":"1"}]})"), &r).ok());
  EXPECT_FALSE(DecodeBandwidthReport(Parse(R"({"stat":{"a":1}})"), &r).ok());
}

}  // namespace
}  // namespace vesk::worker
