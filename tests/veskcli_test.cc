// veskcli as other programs use it: a separate process, arguments in, one
// JSON line and an exit code out.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vesk::testing {
namespace {

using ::testing::HasSubstr;

// Checks the command line contract of the tool: which arguments are refused, what each outcome
// prints on stdout and stderr, and which exit code goes with it. Tests fill a temporary store by
// running real upload commands through Put, run the command under test, and compare its output
// with a line that Listed builds from the same keys. Many then look at the store folder directly,
// so that a correct message with a wrong effect on disk still fails. Expected text is mostly
// matched whole, so a change of wording in the tool has to be repeated here.
const char kUsage[] =
    "Usage: veskcli cmd=list|create|move|delete|ls|get|buckets|upload|rm|rmrf "
    "objid=<obiect id> streams=<CSV list of streams> bucket=<name> [project=<id>] "
    "utc_from=<unix ts> utc_to=<unix ts> file_from=<path> file_to=<path>\n"
    "If 'slave=stdin|socket' argument specified, then program runs in slave mode and "
    "expects commands to its stdin or tcp socket localhost:3333, or you can specify any "
    "port using 'port=value' argument\n";

// 2024-01-15 10:00:00 UTC and the keys of chunks in that hour.
constexpr int64_t kHour10 = 1705312800;
// A key holds object, stream, date, hour and full start time. Counted from kHour10 the five chunks
// start at +300, +600 and +1800 seconds on stream 0 and at +360 and +2700 on stream 1; the window
// ends used below are picked to fall between or exactly on these.
const std::string kCam0a = "cam42/00/240115/10/240115100500.mp4";
const std::string kCam0b = "cam42/00/240115/10/240115101000.mp4";
const std::string kCam0c = "cam42/00/240115/10/240115103000.mp4";
const std::string kCam1a = "cam42/01/240115/10/240115100600.mp4";
const std::string kCam1b = "cam42/01/240115/10/240115104500.mp4";

// The store root and the local files live in two separate temporary folders, so source and
// download files never show up in a listing of the store.
class VeskcliTest : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> args) {
    return RunProcess(VeskcliOptions(root_.path(), std::move(args)));
  }
  // Stores data in bucket "bk" the way a client of the tool does.
  void Put(const std::string& key, const std::string& data = "data") {
    const std::string src = files_.Sub("src");
    WriteFile(src, data);
    ProcessResult r = Run({"cmd=upload", "bucket=bk", "file_from=" + src, "file_to=" + key});
    // A failed ASSERT leaves only Put, not the test that called it: the test is marked as failed
    // but goes on with its next line.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(r.out, "{\"error\":\"\"}\n");
  }
  std::string Path(const std::string& key) const { return root_.Sub("bk/" + key); }
  // Gives the inside of the chunks array, without brackets, in the order of keys: two keys become
  // two quoted paths with one comma between them. Nothing is escaped, so keys with quotes,
  // backslashes or other characters that JSON output rewrites need a hand-written expectation.
  std::string Listed(const std::vector<std::string>& keys) const {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "\"" : ",\"") + Path(k) + "\"";
    return out;
  }

  TempDir root_;
  TempDir files_;
};

TEST_F(VeskcliTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string named;  // "" for the usage text alone
  };
  // The named part is normally the key at fault, but an argument with two equals signs is named
  // whole, even though the cmd=ls after it is fine. Values must be whole integers, so 1.5, 3d and
  // an empty value fail, while lifespan=0 parses and is refused all the same. When several keys
  // are absent the first in the fixed order is reported: get without bucket names bucket, and with
  // bucket and file_from present it names file_to.
  const Case cases[] = {
      {{}, "cmd"},
      {{"cmd"}, "cmd"},
      {{"file_from=a=b", "cmd=ls"}, "file_from=a=b"},
      {{"cmd=list", "objid=cam42", "streams=1,x", "utc_from=1", "utc_to=2"}, "streams"},
      {{"cmd=list", "objid=cam42", "streams=", "utc_from=1", "utc_to=2"}, "streams"},
      {{"cmd=list", "objid=cam42", "streams=1,,2", "utc_from=1", "utc_to=2"}, "streams"},
      {{"cmd=list", "utc_from=1.5"}, "utc_from"},
      {{"cmd=list", "utc_to="}, "utc_to"},
      {{"cmd=create", "lifespan=3d"}, "lifespan"},
      {{"cmd=create", "bucket=b", "lifespan=0"}, "lifespan"},
      // The required keys, checked in their fixed order.
      {{"cmd=list"}, "objid"},
      {{"cmd=delete", "utc_to=5"}, "objid"},
      {{"cmd=move"}, "objid"},
      {{"cmd=list", "objid=o"}, "streams"},
      {{"cmd=list", "objid=o", "streams=0"}, "utc_from"},
      {{"cmd=list", "objid=o", "streams=0", "utc_from=0"}, "utc_to"},
      {{"cmd=delete", "objid=o", "streams=all"}, "utc_to"},
      {{"cmd=create"}, "bucket"},
      {{"cmd=get", "file_to=x", "file_from=y"}, "bucket"},
      {{"cmd=move", "objid=o", "bucket_to=t"}, "bucket_from"},
      {{"cmd=move", "objid=o", "bucket_from=f"}, "bucket_to"},
      {{"cmd=get", "bucket=b", "file_from=y"}, "file_to"},
      {{"cmd=get", "bucket=b", "file_to=x"}, "file_from"},
      // Arguments before slave= are read and checked; the ones after are not.
      {{"streams=x", "slave=stdin"}, "streams"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Run(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 1) << where;
    // Usage errors go to stderr alone; a program that reads the JSON line from stdout gets nothing
    // here and has to go by the exit code.
    EXPECT_EQ(r.out, "") << where;
    EXPECT_EQ(r.err, "ERROR: Invalid or absent command line arg: " + c.named + "\n" + kUsage)
        << where;
  }
}

TEST_F(VeskcliTest, ArgumentsThatPassTheChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Nothing is uploaded in this test, so list and ls run on a bucket that was never made and still
  // succeed with an empty result. Signs are accepted in numbers: +1, -2 and a start before the
  // epoch all pass.
  const Case cases[] = {
      // The epoch is a valid start; "all" means streams 0 and 1.
      {{"cmd=list", "objid=cam42", "streams=all", "utc_from=0", "utc_to=100", "bucket=bk"},
       "{\"error\":\"\"}\n"},
      {{"cmd=list", "objid=cam42", "streams=+1", "streams=-2", "utc_from=-5", "utc_to=100",
        "bucket=bk"},
       "{\"error\":\"\"}\n"},
      // Unknown keys are ignored.
      {{"cmd=ls", "bucket=bk", "colour=blue"}, "{\"error\":\"\"}\n"},
      // Unknown commands, also in other case, run nothing and succeed.
      {{"cmd=LIST"}, "{\"error\":\"\"}\n"},
      {{"cmd=frobnicate", "bucket=x"}, "{\"error\":\"\"}\n"},
      {{"cmd=move", "objid=o", "bucket_from=a", "bucket_to=b"},
       "{\"error\":\"Not implemented\"}\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Run(c.args);
    // The exit code follows from the error text: empty gives 0, anything else gives 1. In this
    // table that makes move the one case that expects 1.
    const int want_code = c.out == "{\"error\":\"\"}\n" ? 0 : 1;
    EXPECT_EQ(r.exit_code, want_code) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
  }
}

TEST_F(VeskcliTest, SlaveModeSkipsChecksAndRejectsUnknownModes) {
  // cmd= would fail the checks; with slave set they are skipped, and every
  // value after slave= but port= is ignored (each still needs its "=").
  for (auto args : std::vector<std::vector<std::string>>{
           {"slave=bogus", "cmd="}, {"slave=bogus", "streams=x", "utc_to=y", "port=z"}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Unlike a usage error, this message has no ERROR prefix, no usage text and no newline at its
    // end.
    EXPECT_EQ(r.err, "Invalid slave mode specified");
  }
}

TEST_F(VeskcliTest, MissingStoreSettingFailsEveryCommand) {
  ProcessOptions o = VeskcliOptions(root_.path(), {"cmd=buckets"});
  o.env["STORAGE_MEDIA_TYPE"] = std::nullopt;
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_code, 1);
  // The arguments are valid here, so the failure is reported as a JSON line on stdout and not as a
  // usage error on stderr.
  EXPECT_EQ(r.out, "{\"error\":\"Environment variable 'STORAGE_MEDIA_TYPE' not set\"}\n");
}

TEST_F(VeskcliTest, ListsStreamsInOrder) {
  // Stored out of order on purpose, so that the sorted result below cannot come from the order of
  // the uploads.
  for (const auto& k : {kCam1b, kCam0c, kCam1a, kCam0a, kCam0b}) Put(k);
  const std::string from = std::to_string(kHour10), to = std::to_string(kHour10 + 3599);
  ProcessResult r = Run(
      {"cmd=list", "objid=cam42", "streams=all", "bucket=bk", "utc_from=" + from, "utc_to=" + to});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"error\":\"\",\"chunks\":[" +
                       Listed({kCam0a, kCam0b, kCam0c, kCam1a, kCam1b}) + "]}\n");

  // Streams come out in the order asked for, and time order holds only within a stream: kCam1a at
  // +360 is printed before kCam0a at +300. The end at +700 drops kCam0c at +1800 and kCam1b at
  // +2700.
  r = Run({"cmd=list", "objid=cam42", "streams=1,0", "bucket=bk", "utc_from=" + from,
           "utc_to=" + std::to_string(kHour10 + 700)});
  EXPECT_EQ(r.out, "{\"error\":\"\",\"chunks\":[" + Listed({kCam1a, kCam0a, kCam0b}) + "]}\n");

  // An empty result prints no "chunks" key.
  r = Run(
      {"cmd=list", "objid=nobody", "streams=0", "bucket=bk", "utc_from=" + from, "utc_to=" + to});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"error\":\"\"}\n");
}

TEST_F(VeskcliTest, ListKeepsEarlierStreamsWhenALaterOneFails) {
  Put(kCam0a);
  Put("cam42/01/240115/10/bad");  // not a chunk name: stream 1's listing fails
  ProcessResult r =
      Run({"cmd=list", "objid=cam42", "streams=0,1", "bucket=bk",
           "utc_from=" + std::to_string(kHour10), "utc_to=" + std::to_string(kHour10 + 3599)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, ::testing::StartsWith("{\"error\":\""));
  EXPECT_THAT(r.out, ::testing::EndsWith("\",\"chunks\":[" + Listed({kCam0a}) + "]}\n"));
  // The error text itself is not pinned down, and the two matchers above would also accept an
  // empty one, so this line makes sure that there is a message.
  EXPECT_EQ(r.out.find("\"error\":\"\""), std::string::npos);
}

TEST_F(VeskcliTest, DeleteRemovesUpToTheEndOfTheWindow) {
  for (const auto& k : {kCam0a, kCam0b, kCam0c, kCam1a, kCam1b}) Put(k);
  // The window end is inclusive: +600 is exactly the start of kCam0b, which is removed with kCam0a
  // and kCam1a. kCam0c and kCam1b start later and stay.
  ProcessResult r = Run({"cmd=delete", "objid=cam42", "streams=all", "bucket=bk",
                         "utc_to=" + std::to_string(kHour10 + 600)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"error\":\"\",\"chunks\":[" + Listed({kCam0a, kCam0b, kCam1a}) + "]}\n");
  EXPECT_FALSE(std::filesystem::exists(Path(kCam0b)));
  EXPECT_TRUE(std::filesystem::exists(Path(kCam0c)));
  EXPECT_TRUE(std::filesystem::exists(Path(kCam1b)));
}

TEST_F(VeskcliTest, UploadGetRoundTrip) {
  // More than one 512 KiB copy piece, and not a multiple of it.
  std::string data(1300 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 512 KiB piece size, so pieces
  // that are swapped, repeated or shifted against each other change the data. The 1331217 bytes
  // make two full pieces and a rest of 282641.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  Put(kCam0a, data);
  EXPECT_EQ(ReadFile(Path(kCam0a)), data);

  const std::string out = files_.Sub("out.bin");
  // At 3 MiB this is longer than the download, so old bytes left after the new end would make the
  // comparison fail.
  WriteFile(out, std::string(3 * 1024 * 1024, 'x'));  // replaced, not merged
  ProcessResult r = Run({"cmd=get", "bucket=bk", "file_from=" + kCam0a, "file_to=" + out});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"error\":\"\"}\n");
  EXPECT_EQ(ReadFile(out), data);

  // Without file_to the key comes from an empty chunk id: year 1, stream 00.
  const std::string src = files_.Sub("src2");
  WriteFile(src, "anon");
  r = Run({"cmd=upload", "bucket=bk", "file_from=" + src});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Year 1 is written as 01, which gives the date 010101 and, at midnight, the time 010101000000.
  // Nothing follows the dot, because no extension was given.
  EXPECT_EQ(ReadFile(Path("00/010101/00/010101000000.")), "anon");
}

TEST_F(VeskcliTest, GetAndUploadErrors) {
  const std::string out = files_.Sub("never");
  ProcessResult r = Run({"cmd=get", "bucket=bk", "file_from=missing", "file_to=" + out});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "{\"error\":\"stat " + Path("missing") + ": no such file or directory\"}\n");
  EXPECT_FALSE(std::filesystem::exists(out));  // no local file for a failed download

  Put(kCam0a);
  // The object exists, so the failure comes from the local side: get does not make missing folders
  // for its target, while upload does make the folders of a key in the store.
  r = Run({"cmd=get", "bucket=bk", "file_from=" + kCam0a, "file_to=" + files_.Sub("no/dir/f")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"open " + files_.Sub("no/dir/f") + ": no such file or directory\"}\n");

  r = Run({"cmd=upload", "bucket=bk", "file_from=" + files_.Sub("absent"), "file_to=k"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"open " + files_.Sub("absent") + ": no such file or directory\"}\n");
  // A source that cannot be opened must not leave an empty object behind in the store.
  EXPECT_FALSE(std::filesystem::exists(Path("k")));
}

TEST_F(VeskcliTest, ObjectCommands) {
  Put(kCam0a);
  Put(kCam0b);
  Put("other/x.bin");

  // ls: the local store matches the prefix as plain text and lists directories too.
  ProcessResult r = Run({"cmd=ls", "bucket=bk", "file_from=cam42/00/240115/10/24011510"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The prefix ends in 24011510, the date and hour, and so matches both 240115100500 and
  // 240115101000.
  EXPECT_EQ(r.out, "{\"error\":\"\",\"chunks\":[" + Listed({kCam0a, kCam0b}) + "]}\n");
  // With a time window that ends before the objects were written: nothing.
  r = Run({"cmd=ls", "bucket=bk", "file_from=cam42/00/240115/10/24011510", "utc_to=1000"});
  EXPECT_EQ(r.out, "{\"error\":\"\"}\n");

  r = Run({"cmd=rm", "bucket=bk", "file_from=" + kCam0a});
  EXPECT_EQ(r.out, "{\"error\":\"\"}\n");
  EXPECT_FALSE(std::filesystem::exists(Path(kCam0a)));
  EXPECT_TRUE(std::filesystem::exists(Path(kCam0b)));

  r = Run({"cmd=rmrf", "bucket=bk", "file_from=cam42"});
  EXPECT_EQ(r.out, "{\"error\":\"\"}\n");
  EXPECT_FALSE(std::filesystem::exists(Path(kCam0b)));
  EXPECT_TRUE(std::filesystem::exists(Path("other/x.bin")));

  r = Run({"cmd=merge", "bucket=bk", "file_from=other/*", "file_to=merged", "suffix=.mp4"});
  EXPECT_EQ(r.exit_code, 1);
  // merge is absent from the usage text but is not handled as an unknown command, which would exit
  // with 0 and an empty error.
  EXPECT_EQ(r.out, "{\"error\":\"Not implemented\"}\n");
}

TEST_F(VeskcliTest, BucketCommands) {
  ProcessResult r = Run({"cmd=buckets", "project=p1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"error\":\"\"}\n");  // no buckets: no "buckets" key

  r = Run({"cmd=create", "bucket=p1-oska-7", "lifespan=7"});
  EXPECT_EQ(r.out, "{\"error\":\"\"}\n");
  r = Run({"cmd=create", "bucket=a", "lifespan=-1"});  // only 0 is refused
  EXPECT_EQ(r.out, "{\"error\":\"\"}\n");
  r = Run({"cmd=buckets"});
  // The names are sorted: a was created last and is printed first.
  EXPECT_EQ(r.out, "{\"error\":\"\",\"buckets\":[\"a\",\"p1-oska-7\"]}\n");
}

TEST_F(VeskcliTest, JsonLineEscapesNames) {
  // One character for each escaping rule: HTML-sensitive signs, quote, backslash, tab, a control
  // byte, the line separator U+2028 as three UTF-8 bytes, and a lone 0xff that is not valid UTF-8.
  // The dot after it ends the hex escape.
  const std::string key = "odd/<a&b> \"q\"\\\t\x01\xe2\x80\xa8\xff.mp4";
  Put(key);
  ProcessResult r = Run({"cmd=ls", "bucket=bk", "file_from=odd/<"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"error\":\"\",\"chunks\":[\"" + root_.path() +
                "/bk/odd/\\u003ca\\u0026b\\u003e \\\"q\\\"\\\\\\t\\u0001\\u2028\\ufffd.mp4\"]}\n");
}

}  // namespace
}  // namespace vesk::testing
