// veskcli on S3 (moto), side by side with awscli: what one writes the other
// lists and reads byte for byte; failures are one JSON line and exit 1.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/minio_fixture.h"
#include "testing/moto.h"
#include "testing/process.h"
#include "testing/raw_server.h"
#include "testing/temp_dir.h"

namespace vesk {
namespace {

// Runs the veskcli binary as a child process and checks its exit code, its JSON answer and the
// bytes it moves. Veskcli() builds the command line and passes the storage settings through the
// environment, RunProcess runs it, and LastLine() picks the answer out of the output. Aws() runs
// awscli on the same endpoint, and a result without a value is taken as failure. In the round trip
// test the steps share one new bucket and must stay in order, since the file that cmd=get writes
// is the one cmd=upload sends.
testing::ProcessOptions Veskcli(const std::string& endpoint, std::vector<std::string> args) {
  testing::ProcessOptions o;
  o.argv.push_back(VESK_BINARY_DIR "/apps/veskcli/veskcli");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env["STORAGE_MEDIA_TYPE"] = "aws.s3";
  o.env["STORAGE_MEDIA_S3_ACCESSKEY"] = "testing";
  o.env["STORAGE_MEDIA_S3_SECRETKEY"] = "testing";
  o.env["AWS_ENDPOINT_URL_S3"] = endpoint;
  // These three carry nullopt instead of a value, so that an endpoint, profile or project set in
  // the developer's shell does not steer the run.
  o.env["AWS_ENDPOINT_URL"] = std::nullopt;
  o.env["AWS_PROFILE"] = std::nullopt;
  o.env["K8S_PROJECT_ID"] = std::nullopt;
  return o;
}

// The JSON line veskcli ends its output with (trace lines may come first).
nlohmann::json LastLine(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // Without a newline rfind gives npos and parsing starts at 0, otherwise one past the newline:
  // "trace\n{}\n" yields {}. If the last line is not JSON, parse throws and the test fails.
  return nlohmann::json::parse(
      s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1));
}

std::optional<std::string> Aws(const std::string& endpoint, const std::string& args) {
  return testing::RunWithTestKeys("aws --region us-east-1 --endpoint-url", endpoint, args);
}

TEST(S3Veskcli, ReadsWhatAwscliWroteAndTheOtherWayRound) {
  VESK_REQUIRE_MOTO();
  if (!Aws(moto_endpoint, "s3 ls")) GTEST_SKIP() << "awscli is not available";
  const std::string bucket = testing::UniqueBucket("cli");
  auto made =
      testing::RunProcess(Veskcli(moto_endpoint, {"cmd=create", "bucket=" + bucket, "lifespan=2"}));
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;

  testing::TempDir dir;
  std::string video(300000, '\0');
  // Mixing in i >> 9 makes neighbouring 512-byte blocks differ (byte 0 is 0, byte 512 is 1), so a
  // lost or swapped block shows up in the comparison.
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i ^ (i >> 9));
  testing::WriteFile(dir.Sub("tree/cam5/01/240305/10/240305100000.mp4"), video);
  testing::WriteFile(dir.Sub("tree/cam5/01/240305/10/240305100010.mp4"), "second");
  testing::WriteFile(dir.Sub("tree/cam5/02/240305/10/240305100000.mp4"), "other stream");
  ASSERT_TRUE(
      Aws(moto_endpoint, "s3 cp --recursive --quiet " + dir.Sub("tree") + " s3://" + bucket + "/"));

  // 2024-03-05T10:00:00Z .. 10:05:00Z
  auto listed = testing::RunProcess(
      Veskcli(moto_endpoint, {"cmd=list", "objid=cam5", "streams=1", "bucket=" + bucket,
                              "utc_from=1709632800", "utc_to=1709633100"}));
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  // Both files start inside the five-minute window; the one under cam5/02 has a matching time too
  // and is left out only because of streams=1.
  EXPECT_EQ(LastLine(listed.out)["chunks"], nlohmann::json({"cam5/01/240305/10/240305100000.mp4",
                                                            "cam5/01/240305/10/240305100010.mp4"}))
      << listed.out;

  auto got = testing::RunProcess(Veskcli(
      moto_endpoint, {"cmd=get", "bucket=" + bucket, "file_from=cam5/01/240305/10/240305100000.mp4",
                      "file_to=" + dir.Sub("got")}));
  ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
  // Comparing inside EXPECT_TRUE keeps 300000 binary bytes out of the log when it fails.
  EXPECT_TRUE(testing::ReadFile(dir.Sub("got")) == video);

  auto up = testing::RunProcess(Veskcli(
      moto_endpoint,
      {"cmd=upload", "bucket=" + bucket, "file_from=" + dir.Sub("got"), "file_to=copies/v.mp4"}));
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  ASSERT_TRUE(
      Aws(moto_endpoint, "s3 cp --quiet s3://" + bucket + "/copies/v.mp4 " + dir.Sub("back")));
  EXPECT_TRUE(testing::ReadFile(dir.Sub("back")) == video);

  auto missing = testing::RunProcess(Veskcli(
      moto_endpoint,
      {"cmd=get", "bucket=" + bucket, "file_from=no/such.mp4", "file_to=" + dir.Sub("none")}));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(LastLine(missing.out)["error"].get<std::string>().rfind("NoSuchKey: ", 0), 0u)
      << missing.out;
}

// A fresh bucket on moto at `moto_endpoint`, made by veskcli, holding the
// keys (one byte each) that veskcli uploaded; "" when a step failed.
std::string BucketWith(const std::string& moto_endpoint, const std::vector<std::string>& keys) {
  const std::string bucket = testing::UniqueBucket("cli");
  if (testing::RunProcess(Veskcli(moto_endpoint, {"cmd=create", "bucket=" + bucket, "lifespan=2"}))
          .exit_code != 0) {
    return "";
  }
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("chunk"), "x");
  for (const std::string& key : keys) {
    if (testing::RunProcess(
            Veskcli(moto_endpoint, {"cmd=upload", "bucket=" + bucket,
                                    "file_from=" + dir.Sub("chunk"), "file_to=" + key}))
            .exit_code != 0) {
      return "";
    }
  }
  return bucket;
}

// The S3 listing reports a trace line per window. The one-shot tool prints
// it on standard output before its JSON line; in slave=stdin mode standard
// output carries only the framed answers and the line goes to the logger on
// standard error.
TEST(S3Veskcli, ListingTraceLinesStandWhereTheCallersExpectThem) {
  VESK_REQUIRE_MOTO();
  const std::string key = "cam5/01/240305/10/240305100000.mp4";
  const std::string bucket = BucketWith(moto_endpoint, {key});
  ASSERT_FALSE(bucket.empty());
  const std::string trace = "2024-03-05 10:00:00 +0000 UTC   3600 :  cam5/01/240305/10";

  // 2024-03-05T10:00:00Z .. 10:05:00Z: one window.
  auto listed = testing::RunProcess(
      Veskcli(moto_endpoint, {"cmd=list", "objid=cam5", "streams=1", "bucket=" + bucket,
                              "utc_from=1709632800", "utc_to=1709633100"}));
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, trace + "\n{\"error\":\"\",\"chunks\":[\"" + key + "\"]}\n");

  const std::string request =
      R"({"cmd":"L","o":"cam5","b":")" + bucket + R"(","sn":1,"tf":1709632800,"tt":1709633100})";
  auto served = testing::RunProcess(Veskcli(moto_endpoint, {"slave=stdin"}),
                                    std::to_string(request.size()) + "\n" + request);
  const std::string answer = "{\n \"e\": \"\",\n \"c\": [\n  \"" + key + "\"\n ]\n}";
  EXPECT_EQ(served.out, std::to_string(answer.size()) + "\n" + answer);
  // A line of the logger: prefix, date, time, source file and line, message.
  const size_t at = served.err.find(": " + trace + "\n");
  ASSERT_NE(at, std::string::npos) << served.err;
  const size_t line_start =
      served.err.rfind('\n', at) == std::string::npos ? 0 : served.err.rfind('\n', at) + 1;
  EXPECT_THAT(served.err.substr(line_start, at - line_start),
              ::testing::MatchesRegex("veskcli: [0-9/]+ [0-9:]+ [a-z_.]+:[0-9]+"))
      << served.err;
}

// veskcli lists the streams of one command at once, yet prints what
// listing them one after another prints (STORAGE_LIST_WINDOWS=1): S3's trace
// lines of every window in stream order, and for MinIO, whose listing fails
// on a name that is no chunk key, the first failing stream's line and error
// after the names of the streams before it, and nothing of the streams
// after it.
TEST(S3Veskcli, StreamsListedAtOncePrintWhatOneAfterAnotherPrints) {
  VESK_REQUIRE_MOTO();
  const std::string bucket = BucketWith(
      moto_endpoint, {"cam5/00/240305/10/240305100000.mp4", "cam5/00/240306/11/240306110000.mp4",
                      "cam5/01/240305/12/240305120000.mp4", "cam5/01/240306/bad",
                      "cam5/02/240305/bad", "cam5/02/240306/09/240306090000.mp4"});
  ASSERT_FALSE(bucket.empty());
  // 2024-03-05T00:00Z .. 2024-03-06T23:59:59Z: two day windows per stream.
  const std::vector<std::string> list = {
      "cmd=list",         "objid=cam5",          "streams=0,1,2",
      "bucket=" + bucket, "utc_from=1709596800", "utc_to=1709769599"};
  for (const bool minio : {false, true}) {
    SCOPED_TRACE(minio ? "minio" : "s3");
    auto run = [&](std::optional<std::string> windows) {
      testing::ProcessOptions o = Veskcli(moto_endpoint, list);
      if (minio) {
        for (const auto& [k, v] : testing::MinioEnv(moto_endpoint)) o.env[k] = v;
        o.env["MINIO_SECURE"] = std::nullopt;
      }
      o.env["STORAGE_LIST_WINDOWS"] = windows;
      return testing::RunProcess(o);
    };
    const auto serial = run("1");
    const auto at_once = run(std::nullopt);
    EXPECT_EQ(at_once.out, serial.out);
    EXPECT_EQ(at_once.exit_code, serial.exit_code);
    // The line of stream 1's name that is no chunk key.
    const size_t bad1 = serial.out.find("invalid chunk name\n");
    ASSERT_NE(bad1, std::string::npos) << serial.out;
    if (minio) {
      EXPECT_EQ(serial.exit_code, 1);
      // Only stream 1's line: stream 2, after the failure, is never reached.
      EXPECT_EQ(serial.out.find("invalid chunk name\n", bad1 + 1), std::string::npos) << serial.out;
      EXPECT_EQ(LastLine(serial.out)["chunks"],
                nlohmann::json(
                    {"cam5/00/240305/10/240305100000.mp4", "cam5/00/240306/11/240306110000.mp4"}));
    } else {
      EXPECT_EQ(serial.exit_code, 0) << serial.out;
      // Stream 0's windows, then stream 1's, then stream 2's.
      const size_t s0 = serial.out.find(":  cam5/00/240306"),
                   s1 = serial.out.find(":  cam5/01/240305"),
                   s2 = serial.out.find(":  cam5/02/240305");
      EXPECT_LT(s0, s1) << serial.out;
      EXPECT_LT(s1, bad1) << serial.out;
      EXPECT_LT(bad1, s2) << serial.out;
      EXPECT_NE(s2, std::string::npos) << serial.out;
      EXPECT_EQ(LastLine(serial.out)["chunks"],
                nlohmann::json(
                    {"cam5/00/240305/10/240305100000.mp4", "cam5/00/240306/11/240306110000.mp4",
                     "cam5/01/240305/12/240305120000.mp4", "cam5/02/240306/09/240306090000.mp4"}));
    }
  }
}

TEST(S3Veskcli, UnreachableStoreIsOneJsonErrorInBoundedTime) {
  int port;
  {
    // The probe server only lends its port number: it is destroyed at the end of the block, so
    // nothing should be listening there when veskcli connects.
    testing::RawServer probe([](int, const std::atomic<bool>&) {});
    port = probe.port();
  }
  const auto start = std::chrono::steady_clock::now();
  auto r =
      testing::RunProcess(Veskcli("http://127.0.0.1:" + std::to_string(port), {"cmd=buckets"}));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto line = LastLine(r.out);
  EXPECT_NE(line["error"].get<std::string>().find("127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace
}  // namespace vesk
