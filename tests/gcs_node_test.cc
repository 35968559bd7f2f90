// veskcli and the official Node.js client of Cloud Storage (npm
// @google-cloud/storage) against the fake server: each reads what the other
// writes, and the Node client's listing and compose work on the fake. This
// checks the fake against the client the ecosystem uses, and veskcli
// against both. Skips when node or npm is missing.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/gcs_fixture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

// Both programs run as child processes against the base fixture's endpoint_ and bucket_, so they
// meet only through the objects in that bucket. Files in dir_ carry the bytes to and from the test
// itself.
class NodePeerTest : public testing::FakeGcsTest {
 protected:
  // The base SetUp comes first. A GTEST_SKIP raised there returns only from that function, hence
  // the IsSkipped check before the install script is run. A skip here keeps the test body from
  // running.
  void SetUp() override {
    FakeGcsTest::SetUp();
    if (IsSkipped()) return;
    ProcessOptions install;
    install.argv = {"/bin/bash", VESK_SOURCE_DIR "/tests/tools/gcs_node_install.sh"};
    const ProcessResult r = RunProcess(install);
    if (r.exit_code != 0) GTEST_SKIP() << "no Node.js client of Cloud Storage: " << r.err;
    // The first line of the script's output is taken as the module folder. With no newline, find
    // gives npos and substr keeps the whole output.
    node_modules_ = r.out.substr(0, r.out.find('\n'));
  }

  ProcessResult Node(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"/usr/bin/env", "node", VESK_SOURCE_DIR "/tests/tools/gcs_node_peer.js"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // The peer script lives in the source tree, away from the installed packages, so Node has to
    // be told where else to look for modules.
    o.env["NODE_PATH"] = node_modules_;
    o.env["STORAGE_EMULATOR_HOST"] = endpoint_ + "/storage/v1";
    o.env["GCE_METADATA_HOST"] = "127.0.0.1:1";
    o.env["GOOGLE_APPLICATION_CREDENTIALS"] = std::nullopt;
    return RunProcess(o);
  }

  ProcessResult Veskcli(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {VESK_BINARY_DIR "/apps/veskcli/veskcli"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    for (const auto& [k, v] : testing::GcsEnv(endpoint_)) o.env[k] = v;
    o.env["K8S_PROJECT_ID"] = "vesk-test";
    return RunProcess(o);
  }

  std::string node_modules_;
  testing::TempDir dir_;
};

// Since 131 and 251 have no common factor, the bytes run through all of 0 to 250, NUL and newline
// included, before repeating. Seed 1 starts 1, 132, 12 and seed 2 starts 2, 133, 13. The period of
// 251 fits no power-of-two block size, so misplaced blocks show up in the comparison.
std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

TEST_F(NodePeerTest, EachReadsWhatTheOtherWrites) {
  const std::string a = Bytes(300000, 1), b = Bytes(70000, 2);
  testing::WriteFile(dir_.Sub("a.bin"), a);
  testing::WriteFile(dir_.Sub("b.bin"), b);

  // Node writes (one multipart request, and a streamed resumable upload);
  // veskcli reads.
  ProcessResult put =
      Node({"put", bucket_, "cam1/00/240305/10/240305100000.mp4", dir_.Sub("a.bin")});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  put =
      Node({"put", bucket_, "cam1/00/240305/10/240305100010.mp4", dir_.Sub("b.bin"), "resumable"});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  ProcessResult get =
      Veskcli({"cmd=get", "bucket=" + bucket_, "file_from=cam1/00/240305/10/240305100000.mp4",
               "file_to=" + dir_.Sub("a.got")});
  ASSERT_EQ(get.exit_code, 0) << get.out << get.err;
  EXPECT_EQ(testing::ReadFile(dir_.Sub("a.got")), a);
  // The window is 10:00:00 to 11:00:00 UTC on 2024-03-05, which holds both names: one chunk at
  // 10:00:00, the other ten seconds later.
  ProcessResult list = Veskcli({"cmd=list", "bucket=" + bucket_, "objid=cam1", "streams=0",
                                "utc_from=1709632800", "utc_to=1709636400"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "{\"error\":\"\",\"chunks\":[\"cam1/00/240305/10/240305100000.mp4\","
            "\"cam1/00/240305/10/240305100010.mp4\"]}\n");

  // veskcli writes; Node reads, lists and composes.
  ProcessResult up = Veskcli({"cmd=upload", "bucket=" + bucket_, "file_from=" + dir_.Sub("b.bin"),
                              "file_to=from-vesk/b.bin"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  get = Node({"get", bucket_, "from-vesk/b.bin", dir_.Sub("b.got")});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(testing::ReadFile(dir_.Sub("b.got")), b);
  ProcessResult names = Node({"list", bucket_, "cam1/"});
  ASSERT_EQ(names.exit_code, 0) << names.err;
  EXPECT_EQ(names.out, "cam1/00/240305/10/240305100000.mp4\ncam1/00/240305/10/240305100010.mp4\n");
  // The target comes first, then the sources in the order to be joined. That order is the reverse
  // of their name order, so b + a shows that the caller's order is kept.
  ProcessResult compose = Node(
      {"compose", bucket_, "joined.bin", "from-vesk/b.bin", "cam1/00/240305/10/240305100000.mp4"});
  ASSERT_EQ(compose.exit_code, 0) << compose.err;
  EXPECT_EQ(Get("joined.bin"), b + a);

  // A merge by veskcli, read back by Node.
  ProcessResult merge = Veskcli(
      {"cmd=merge", "bucket=" + bucket_, "file_from=cam1/*", "file_to=merged", "suffix=.mp4"});
  ASSERT_EQ(merge.exit_code, 0) << merge.out << merge.err;
  // The merged object's name is not predicted but cut out of the output, from "merged/" to the
  // closing quote. The check for npos must come before substr, which throws on such a position.
  const size_t at = merge.out.find("merged/");
  ASSERT_NE(at, std::string::npos) << merge.out;
  const std::string merged = merge.out.substr(at, merge.out.find('"', at) - at);
  get = Node({"get", bucket_, merged, dir_.Sub("m.got")});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  // Here the sources come from a mask, so they are joined by name: 240305100000 (a) before
  // 240305100010 (b).
  EXPECT_EQ(testing::ReadFile(dir_.Sub("m.got")), a + b);
}

}  // namespace
}  // namespace vesk
