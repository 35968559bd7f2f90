// veskcli on the local-directory store as other programs run it, on a root
// that does not exist before the first command.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vesk::testing {
namespace {

// Runs the tool as a separate process against a store folder that does not exist yet, and checks
// both the printed JSON line and the files left on disk. Each test gets its own temporary folder,
// where the local source file and the store root sit side by side. Steps inside a test build on
// each other, because later commands work on what earlier uploads and removals left behind.
const char kOk[] = "{\"error\":\"\"}\n";
// A chunk of 2024-01-15 10:05:00 UTC, stream 0.
const std::string kChunk = "cam42/00/240115/10/240115100500.mp4";
constexpr int64_t kHour10 = 1705312800;  // 2024-01-15 10:00:00 UTC

class VeskcliFsTest : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> args) {
    return RunProcess(VeskcliOptions(root_, std::move(args)));
  }
  // The path is the same on every call, so a second call replaces the data of the first; run the
  // upload before calling again.
  std::string Src(const std::string& data) {
    const std::string src = files_.Sub("src");
    WriteFile(src, data);
    return src;
  }

  TempDir files_;
  // Built from files_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string root_ = files_.Sub("store/root");  // made by the first command
};

TEST_F(VeskcliFsTest, CreateAndUploadMakeAMissingRoot) {
  ProcessResult r = Run({"cmd=create", "bucket=b", "lifespan=1"});
  EXPECT_EQ(r.out, kOk) << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/b"));

  // Takes away the root together with its parent, so the upload has to make root, bucket and key
  // folders with no create before it.
  std::filesystem::remove_all(files_.Sub("store"));
  r = Run({"cmd=upload", "bucket=b", "file_from=" + Src("video"), "file_to=" + kChunk});
  EXPECT_EQ(r.out, kOk) << r.err;
  EXPECT_EQ(ReadFile(root_ + "/b/" + kChunk), "video");
}

TEST_F(VeskcliFsTest, EmptyBucketWorksBelowTheRoot) {
  ProcessResult r = Run({"cmd=upload", "file_from=" + Src("video"), "file_to=" + kChunk});
  EXPECT_EQ(r.out, kOk) << r.err;
  const std::string path = root_ + "/" + kChunk;
  EXPECT_EQ(ReadFile(path), "video");
  const std::string listed = "{\"error\":\"\",\"chunks\":[\"" + path + "\"]}\n";

  // The prefix stops in the middle of a file name: 2401 matches 240115100500.mp4.
  r = Run({"cmd=ls", "file_from=cam42/00/240115/10/2401"});
  EXPECT_EQ(r.out, listed) << r.err;
  r = Run({"cmd=list", "objid=cam42", "streams=0", "utc_from=" + std::to_string(kHour10),
           "utc_to=" + std::to_string(kHour10 + 3599)});
  EXPECT_EQ(r.out, listed) << r.err;
  // delete prints the chunks it removed in the form list uses, so the same expected line serves
  // again.
  r = Run({"cmd=delete", "objid=cam42", "streams=0", "utc_to=" + std::to_string(kHour10 + 3599)});
  EXPECT_EQ(r.out, listed) << r.err;
  EXPECT_FALSE(std::filesystem::exists(path));

  // The folder other stays behind once x.bin is removed; the other/.. case and the last check both
  // need it.
  ASSERT_EQ(Run({"cmd=upload", "file_from=" + Src("x"), "file_to=other/x.bin"}).out, kOk);
  r = Run({"cmd=rm", "file_from=other/x.bin"});
  EXPECT_EQ(r.out, kOk) << r.err;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/other/x.bin"));
  r = Run({"cmd=rmrf", "file_from=cam42"});
  EXPECT_EQ(r.out, kOk) << r.err;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/cam42"));

  // The root itself is never the object: rmrf without a folder, or a
  // folder that climbs back to the root, is refused and removes nothing.
  for (const char* folder : {"", "other/.."}) {
    r = Run({"cmd=rmrf", std::string("file_from=") + folder});
    EXPECT_EQ(r.exit_code, 1) << folder;
    EXPECT_EQ(r.out, "{\"error\":\"bucket '' and name '" + std::string(folder) +
                         "' make the storage root itself\"}\n");
  }
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/other"));
}

TEST_F(VeskcliFsTest, RmOfAKeyThatStaysFailsNamingIt) {
  ASSERT_EQ(Run({"cmd=upload", "bucket=b", "file_from=" + Src("1"), "file_to=dir/inner.bin"}).out,
            kOk);
  ProcessResult r = Run({"cmd=rm", "bucket=b", "file_from=dir"});
  EXPECT_EQ(r.exit_code, 1);
  // rm does not descend into a folder: dir still holds inner.bin, so it stays and the command
  // fails.
  EXPECT_EQ(r.out, "{\"error\":\"error deleting object dir: remove " + root_ +
                       "/b/dir: directory not empty\"}\n");
  EXPECT_EQ(ReadFile(root_ + "/b/dir/inner.bin"), "1");
  // An absent key counts as removed, and so does a missing tree.
  EXPECT_EQ(Run({"cmd=rm", "bucket=b", "file_from=never/was.bin"}).out, kOk);
  EXPECT_EQ(Run({"cmd=rmrf", "bucket=b", "file_from=never/was"}).out, kOk);
}

TEST_F(VeskcliFsTest, ListOverTheWholeTimeRange) {
  ASSERT_EQ(Run({"cmd=upload", "bucket=b", "file_from=" + Src("v"), "file_to=" + kChunk}).out, kOk);
  const std::string lo = std::to_string(std::numeric_limits<int64_t>::min());
  const std::string hi = std::to_string(std::numeric_limits<int64_t>::max());
  ProcessResult r =
      Run({"cmd=list", "objid=cam42", "streams=all", "bucket=b", "utc_from=" + lo, "utc_to=" + hi});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"error\":\"\",\"chunks\":[\"" + root_ + "/b/" + kChunk + "\"]}\n");
  // Stream 1 holds nothing, so no chunks key is printed and the stream 0 chunk survives for the ls
  // below.
  r = Run({"cmd=delete", "objid=cam42", "streams=1", "bucket=b", "utc_to=" + hi});
  EXPECT_EQ(r.out, kOk) << r.err;
  r = Run({"cmd=ls", "bucket=b", "file_from=cam42", "utc_from=" + lo, "utc_to=" + hi});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // ls reports folders as well as files, so the test looks for the chunk's key instead of
  // comparing the whole line.
  EXPECT_THAT(r.out, ::testing::HasSubstr(kChunk));
}

}  // namespace
}  // namespace vesk::testing
