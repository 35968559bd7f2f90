// The local store against symbolic links that change while it works: names
// are resolved relative to the root's descriptor as they are opened, so no
// swap of a link can lead a call outside the root.
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_dir.h"
#include "vesk/backends/fs/fs_impl.h"

namespace vesk {
namespace {

using testing::TempDir;

// Every file below dir, as paths relative to it, with their contents.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    out.insert(e.is_regular_file() ? rel + "=" + testing::ReadFile(e.path().string()) : rel);
  }
  return out;
}

Status Put(FSImpl& fs, const std::string& bucket, const std::string& key, const std::string& data) {
  ChunkId c;
  c.BucketName = bucket;
  c.ChunkName = key;
  StringReadStream r(data);
  return fs.UploadChunk(c, r);
}

Result<std::string> Get(FSImpl& fs, const std::string& bucket, const std::string& key) {
  VESK_ASSIGN_OR_RETURN(Download d, fs.DownloadChunk(bucket, key));
  return ReadAll(*d.stream);
}

// One thread keeps turning root/b/race into a link to a directory inside
// the root and then to one outside it (each relative and absolute), while
// the store uploads, downloads, lists and removes through it.
// Each case runs with openat2 (where the kernel has it) and with the walk
// that stands in for it on kernels without.
class FsBeneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { fsbeneath::UseOpenat2(GetParam()); }
  void TearDown() override { fsbeneath::UseOpenat2(true); }
};
INSTANTIATE_TEST_SUITE_P(Lookup, FsBeneath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Openat2" : "ComponentWalk"; });

TEST_P(FsBeneath, LinksSwappedMidCallNeverLeadOutside) {
  TempDir root, outside;
  FSImpl fs(root.path());
  testing::WriteFile(root.Sub("b/inside/secret"), "inside");
  testing::WriteFile(outside.Sub("secret"), "outside");
  testing::WriteFile(outside.Sub("victim"), "outside");
  testing::WriteFile(outside.Sub("sub/file"), "outside");
  testing::WriteFile(outside.Sub("x/00/240305/10/240305100000.mp4"), "outside");
  const std::set<std::string> outside_before = Tree(outside.path());
  const std::string rel_out =
      std::filesystem::relative(outside.path(), root.Sub("b")).string();  // "../../vesk-..."
  const std::string targets[] = {"inside", outside.path(), root.Sub("b/inside"), rel_out};

  const std::string race = root.Sub("b/race");
  ASSERT_EQ(::symlink("inside", race.c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string tmp = root.Sub("b/race.tmp");
    for (size_t i = 0; !stop.load(); ++i) {
      ::unlink(tmp.c_str());
      if (::symlink(targets[i % 4].c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), race.c_str());
    }
  });
  int stored = 0, read_inside = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string key = "race/pwn-" + std::to_string(i);
    stored += Put(fs, "b", key, "pwn").ok();
    Result<std::string> got = Get(fs, "b", "race/secret");
    if (got.ok()) {
      EXPECT_EQ(*got, "inside");
      ++read_inside;
    }
    // Only the outside directory has these.
    Result<Names> listed = fs.ListObjects("b", "race/sub/fi", 0, 0);
    if (listed.ok()) {
      EXPECT_THAT(*listed, ::testing::IsEmpty());
    }
    std::vector<ChunkId> rm(1);
    rm[0].ChunkName = "race/victim";
    (void)fs.Rm("b", rm);
    (void)fs.Rmrf("b", "race/sub");
    Filter f;
    f.Objid = "race/x";
    f.BucketName = "b";
    f.TimeTo = Time::FromUnix(1709632800 + 3600);
    Result<Names> deleted = fs.DeleteChunks(f);
    if (deleted.ok()) {
      EXPECT_THAT(*deleted, ::testing::IsEmpty());
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(Tree(outside.path()), outside_before);
  // The race went both ways: the calls did reach the inside directory.
  EXPECT_GT(stored, 0);
  EXPECT_GT(read_inside, 0);
}

// Links that stay inside the root work wherever they stand, relative or
// absolute, to files or directories, and even when they climb above the
// root on the way back into it; links that lead out are refused.
TEST_P(FsBeneath, LinksInsideTheRootAreFollowed) {
  TempDir root, outside;
  FSImpl fs(root.path());
  testing::WriteFile(root.Sub("b/dir/file"), "data");
  testing::WriteFile(outside.Sub("file"), "outside");
  const std::string root_name = std::filesystem::path(root.path()).filename().string();
  struct Case {
    std::string link;    // below root/b
    std::string target;  // the link's content
    std::string key;     // read through it
    bool inside;
  } cases[] = {
      {"rel-dir", "dir", "rel-dir/file", true},
      {"abs-dir", root.Sub("b/dir"), "abs-dir/file", true},
      {"rel-file", "dir/file", "rel-file", true},
      {"abs-file", root.Sub("b/dir/file"), "abs-file", true},
      {"up-and-back", "../../" + root_name + "/b/dir", "up-and-back/file", true},
      {"chain", "rel-dir", "chain/file", true},
      {"dotdot", "dir/..", "dotdot/dir/file", true},
      {"abs-out", outside.path(), "abs-out/file", false},
      {"rel-out", std::filesystem::relative(outside.path(), root.Sub("b")).string(), "rel-out/file",
       false},
      {"abs-out-file", outside.Sub("file"), "abs-out-file", false},
      {"loop", "loop", "loop/file", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::symlink(c.target.c_str(), root.Sub("b/" + c.link).c_str()), 0) << c.link;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Result<std::string> got = Get(fs, "b", c.key);
    if (c.inside) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, "data");
    } else {
      EXPECT_FALSE(got.ok());
    }
  }
  EXPECT_EQ(fs.DownloadChunk("b", "abs-out/file").status().message(),
            "path 'b/abs-out/file' leads outside the storage root");
  EXPECT_EQ(testing::ReadFile(outside.Sub("file")), "outside");
}

}  // namespace
}  // namespace vesk
