/*
 * Runs the local directory store through the shared conformance suite, then pins down what is
 * particular to it: the layout on disk, exact error texts, paths that would leave the root, and
 * removals that succeed only in part. The tests act through FSImpl on a fresh temporary directory
 * and look at the disk with plain file calls, so the store's answer and its effect are checked
 * apart. Permission cases run the call in a forked child that sends names and error back through a
 * pipe. The last two tests build large pseudo-random trees from fixed seeds and compare the
 * directory reader and the pruned walk with independently computed results.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/conformance.h"
#include "testing/map_env.h"
#include "testing/temp_dir.h"
#include "vesk/backends/fs/fs_impl.h"
#include "vesk/backends/fs/paths.h"
#include "vesk/backends/fs/tree_walk.h"
#include "vesk/chunk/keys.h"
#include "vesk/new.h"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TempDir;

// The two lambdas use dir and n without capturing them, which works because both are static, so
// the target can be used long after this function returns. The stores it makes share one root; the
// counter keeps them apart by handing out bucket0, bucket1 and so on.
testing::ConformanceTarget FsTarget() {
  static TempDir* dir = new TempDir();  // lives as long as the test program
  static std::atomic<int> n{0};
  testing::ConformanceTarget t;
  t.name = "fs";
  t.make = [] { return std::make_unique<FSImpl>(dir->path()); };
  t.new_bucket = [] { return "bucket" + std::to_string(n++); };
  return t;
}
VESK_CONFORMANCE_SUITE(Fs, FsTarget);

// An unset and an empty variable give the same error, and the value is matched exactly, so a
// leading space is refused and shown in the message. An empty error field marks the case that must
// succeed.
TEST(New, ChoosesTheBackendByStorageMediaType) {
  TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{}, "Environment variable 'STORAGE_MEDIA_TYPE' not set"},
      {{{"STORAGE_MEDIA_TYPE", ""}}, "Environment variable 'STORAGE_MEDIA_TYPE' not set"},
      {{{"STORAGE_MEDIA_TYPE", "AWS.S3"}},
       "Environment variable 'STORAGE_MEDIA_TYPE' has incorect value: AWS.S3"},
      {{{"STORAGE_MEDIA_TYPE", " fs"}},
       "Environment variable 'STORAGE_MEDIA_TYPE' has incorect value:  fs"},
      {{{"STORAGE_MEDIA_TYPE", "fs"}}, "missing 'STORAGE_FS_DIR' environment variable"},
      {{{"STORAGE_MEDIA_TYPE", "fs"}, {"STORAGE_FS_DIR", ""}},
       "missing 'STORAGE_FS_DIR' environment variable"},
      {{{"STORAGE_MEDIA_TYPE", "fs"}, {"STORAGE_FS_DIR", dir.path()}}, ""},
  };
  for (const auto& c : cases) {
    auto got = New(testing::MapEnv(c.env));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      // The factory returns the interface type; the cast shows which backend stands behind it.
      EXPECT_NE(dynamic_cast<FSImpl*>(got->get()), nullptr);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

class FsStore : public ::testing::Test {
 protected:
  TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this one takes its
  // root from dir_.
  FSImpl fs_{dir_.path()};

  // Setting ChunkName makes the store use the key as given instead of computing one from object
  // id, stream and time.
  Status Put(const std::string& bucket, const std::string& key, const std::string& data) {
    ChunkId c;
    c.BucketName = bucket;
    c.ChunkName = key;
    StringReadStream r(data);
    return fs_.UploadChunk(c, r);
  }
  // The chunk of cam42's stream 1 at 2024-03-05T07:08:09Z in bucket, and
  // the window 07:00 to 07:30 of that stream.
  static ChunkId Cam42Chunk(const std::string& bucket) {
    // With no ChunkName the key is computed from these fields:
    // cam42/01/240305/07/240305070809.mp4, that is the stream padded to two digits, the day, the
    // hour, then the full time with the codec as extension.
    ChunkId c;
    c.Objid = "cam42";
    c.BucketName = bucket;
    c.StreamNum = 1;
    c.Time = Time::FromUnix(FromCivil(2024, 3, 5, 7, 8, 9));
    c.Codec = "mp4";
    return c;
  }
  static Filter Cam42Window(const std::string& bucket) {
    Filter f;
    f.Objid = "cam42";
    f.BucketName = bucket;
    f.StreamNum = 1;
    f.TimeFrom = Time::FromUnix(FromCivil(2024, 3, 5, 7, 0, 0));
    f.TimeTo = Time::FromUnix(FromCivil(2024, 3, 5, 7, 30, 0));
    return f;
  }
};

TEST_F(FsStore, UploadWritesTheKeyLayoutAndListsPaths) {
  ChunkId c = Cam42Chunk("b");
  StringReadStream r("video");
  ASSERT_TRUE(fs_.UploadChunk(c, r).ok());
  const std::string path = dir_.Sub("b/cam42/01/240305/07/240305070809.mp4");
  EXPECT_EQ(testing::ReadFile(path), "video");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so the second call puts the old value back. With a mask
  // of 022 the file must have mode 0644 and the directory 0755, which shows that the store honours
  // the mask of the process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat(dir_.Sub("b/cam42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  const Filter f = Cam42Window("b");
  EXPECT_THAT(*fs_.ListChunks(f, 10), ElementsAre(path));
  // A root given with redundant separators still yields clean paths.
  FSImpl messy(dir_.path() + "//./");
  EXPECT_THAT(*messy.ListChunks(f, 10), ElementsAre(path));
}

TEST_F(FsStore, BucketsObjectsAndRemovals) {
  ASSERT_TRUE(fs_.CreateBucket("zeta", "", 0).ok());
  ASSERT_TRUE(fs_.CreateBucket("alpha", "p", 3).ok());
  testing::WriteFile(dir_.Sub("file-at-root"), "x");
  EXPECT_THAT(*fs_.ListBuckets("ignored"), ElementsAre("alpha", "zeta"));

  ASSERT_TRUE(Put("alpha", "cam42/01/240305/07/240305070809.mp4", "1").ok());
  // Directories are listed as well as files, a parent before what it holds. The prefix matches the
  // directory cam42/01 itself but not its parent cam42, which is shorter than the prefix.
  EXPECT_THAT(*fs_.ListObjects("alpha", "cam42/01", 0, 0),
              ElementsAre(dir_.Sub("alpha/cam42/01"), dir_.Sub("alpha/cam42/01/240305"),
                          dir_.Sub("alpha/cam42/01/240305/07"),
                          dir_.Sub("alpha/cam42/01/240305/07/240305070809.mp4")));
  // "*" is an ordinary character here.
  EXPECT_THAT(*fs_.ListObjects("alpha", "cam42/01/*", 0, 0), IsEmpty());
  // A bucket that does not exist lists as empty and is not an error.
  EXPECT_THAT(*fs_.ListObjects("missing", "x", 0, 0), IsEmpty());

  std::vector<ChunkId> rm(2);
  rm[0].ChunkName = "cam42/01/240305/07/240305070809.mp4";
  rm[1].ChunkName = "does/not/exist";
  EXPECT_TRUE(fs_.Rm("alpha", rm).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("alpha/cam42/01/240305/07/240305070809.mp4")));
  EXPECT_TRUE(fs_.Rmrf("alpha", "no/such/folder").ok());
  // An empty name stands for the whole bucket, so alpha goes with everything in it, while its
  // neighbour zeta and the root stay.
  EXPECT_TRUE(fs_.Rmrf("alpha", "").ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("alpha")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Sub("zeta")));
  EXPECT_TRUE(std::filesystem::exists(dir_.path()));
}

TEST_F(FsStore, DownloadAndUploadFailures) {
  Result<Download> d = fs_.DownloadChunk("b", "missing.bin");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().message(),
            "stat " + dir_.Sub("b/missing.bin") + ": no such file or directory");
  EXPECT_EQ(d.status().code(), StatusCode::kNotFound);

  // A reader that fails after some bytes leaves no partial file, and an
  // earlier copy stays as it was.
  class Failing : public ReadStream {
   public:
    // The first call hands over up to ten bytes and the second fails, so the error arrives when
    // part of the object has already been passed to the store.
    Result<size_t> Read(char* buf, size_t n) override {
      if (done_) return IOError("camera went away");
      done_ = true;
      std::fill(buf, buf + std::min<size_t>(n, 10), 'a');
      return std::min<size_t>(n, 10);
    }
    bool done_ = false;
  } failing;
  ChunkId c;
  c.BucketName = "b";
  c.ChunkName = "part.bin";
  EXPECT_EQ(fs_.UploadChunk(c, failing).message(), "camera went away");
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("b/part.bin")));
  ASSERT_TRUE(Put("b", "part.bin", "good copy").ok());
  // Arms the reader again; otherwise it would fail on its first call and the overwrite would be
  // tested without any data having arrived.
  failing.done_ = false;
  EXPECT_EQ(fs_.UploadChunk(c, failing).message(), "camera went away");
  EXPECT_EQ(testing::ReadFile(dir_.Sub("b/part.bin")), "good copy");
  // The listing also guards against leftovers: a partial file whose name starts with "part" would
  // show up beside the object.
  EXPECT_THAT(*fs_.ListObjects("b", "part", 0, 0), ElementsAre(dir_.Sub("b/part.bin")));

  // A file where a directory must go.
  testing::WriteFile(dir_.Sub("b/blocked"), "x");
  // The plain file stands where the key needs a directory. The error carries both the store's own
  // text and the failed mkdir, with the full path of the file in the way.
  Status st = Put("b", "blocked/x.bin", "1");
  EXPECT_EQ(st.message(), "failed to create directory '" + dir_.Sub("b/blocked") + "': mkdir " +
                              dir_.Sub("b/blocked") + ": not a directory");
  st = fs_.CreateBucket("b/blocked", "", 0);
  EXPECT_THAT(st.message(), HasSubstr("failed to create directory"));
}

TEST_F(FsStore, NothingReachesOutsideTheRoot) {
  TempDir outside;
  // The outside directory holds a real file, so a call that got there would succeed or change the
  // file, and either would be noticed.
  testing::WriteFile(outside.Sub("secret/file"), "secret");
  ASSERT_EQ(::symlink(outside.path().c_str(), dir_.Sub("escape").c_str()), 0);
  ASSERT_TRUE(fs_.CreateBucket("b", "", 0).ok());
  ASSERT_EQ(::symlink(outside.Sub("secret").c_str(), dir_.Sub("b/link").c_str()), 0);
  const std::string rel_out =
      std::filesystem::relative(outside.path(), dir_.path()).string();  // "../vesk-test-..."

  // Covers climbing with dot-dot in the bucket, in the key and in both joined, an absolute bucket,
  // names that come down to the root itself, and symbolic links at the level of the bucket and
  // below it.
  struct Case {
    std::string bucket, key;
  } cases[] = {
      {"..", "x"},
      {"b", "../../x"},
      {"b/../..", "x"},
      {"/etc", "passwd"},
      {"", ""},
      {".", ""},
      {"b", ".."},
      {"escape", "secret/file"},
      {"b", "link/file"},
      {rel_out, "secret/file"},
      {"b/../" + rel_out, "secret/file"},
  };
  // Reading, writing, listing and both kinds of removal take their own way to a path, so a case
  // must be refused by all five calls, not just by one of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket + " | " + c.key);
    EXPECT_FALSE(fs_.DownloadChunk(c.bucket, c.key).ok());
    // (An empty key would name a computed chunk key; "." names the place.)
    EXPECT_FALSE(Put(c.bucket, c.key.empty() ? "." : c.key, "overwrite").ok());
    EXPECT_FALSE(fs_.Rmrf(c.bucket, c.key).ok());
    // The extra component makes the case's key the directory part of the prefix, so the listing
    // would have to start in the forbidden place itself.
    EXPECT_FALSE(fs_.ListObjects(c.bucket, c.key + "/x", 0, 0).ok());
    std::vector<ChunkId> rm(1);
    rm[0].ChunkName = c.key;
    EXPECT_FALSE(fs_.Rm(c.bucket, rm).ok());
  }
  Filter f;
  // The object id becomes part of the path too; climbing in it has to be refused for listing and
  // deleting by time window just as it is in a key.
  f.Objid = "../../..";
  f.BucketName = "b";
  f.TimeTo = Time::FromUnix(100);
  EXPECT_FALSE(fs_.ListChunks(f, 10).ok());
  EXPECT_FALSE(fs_.DeleteChunks(f).ok());
  EXPECT_EQ(fs_.CreateBucket("../x", "", 0).message(), "invalid bucket name '../x'");
  // The message shows the joined path after cleaning: b and ../../x give b/../../x, in which b
  // cancels one step up and ../x remains.
  EXPECT_EQ(Put("b", "../../x", "1").message(), "path '../x' leads outside the storage root");
  EXPECT_EQ(fs_.Rmrf("", "").message(), "bucket '' and name '' make the storage root itself");
  // A dangling link whose target lies outside: nothing is made through it.
  ASSERT_EQ(::symlink(outside.Sub("new").c_str(), dir_.Sub("b/dangling").c_str()), 0);
  EXPECT_EQ(Put("b", "dangling/x.bin", "1").message(),
            "path 'b/dangling/x.bin' leads outside the storage root");
  EXPECT_EQ(fs_.CreateBucket("b/dangling", "", 0).message(),
            "path 'b/dangling' leads outside the storage root");
  // Neither the upload nor the bucket creation may have made the target of the dangling link.
  EXPECT_FALSE(std::filesystem::exists(outside.Sub("new")));
  EXPECT_EQ(testing::ReadFile(outside.Sub("secret/file")), "secret");
  EXPECT_TRUE(std::filesystem::exists(dir_.path()));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("x")));
  // Links that stay inside the root are fine.
  ASSERT_EQ(::symlink(dir_.Sub("b").c_str(), dir_.Sub("alias").c_str()), 0);
  EXPECT_TRUE(Put("alias", "in.bin", "ok").ok());
  EXPECT_EQ(testing::ReadFile(dir_.Sub("b/in.bin")), "ok");
}

// A root that is not there yet is made by the first upload or bucket, as any
// missing directory is; until then it lists nothing and holds nothing.
TEST(FsRoot, MissingRootIsMadeOnDemand) {
  TempDir dir;
  const std::string root = dir.Sub("nope/deeper");
  FSImpl missing(root);
  // Listing buckets reads the root itself and fails while it is missing. The chunk and object
  // listings below come back empty instead, and both removals succeed because there is nothing to
  // remove.
  EXPECT_FALSE(missing.ListBuckets("").ok());
  Filter f;
  f.Objid = "cam42";
  f.BucketName = "b";
  f.TimeFrom = Time::FromUnix(FromCivil(2024, 3, 5, 0, 0, 0));
  f.TimeTo = Time::FromUnix(FromCivil(2024, 3, 5, 1, 0, 0));
  EXPECT_THAT(*missing.ListChunks(f, 10), IsEmpty());
  EXPECT_THAT(*missing.DeleteChunks(f), IsEmpty());
  EXPECT_THAT(*missing.ListObjects("b", "cam42/01", 0, 0), IsEmpty());
  EXPECT_TRUE(missing.Rmrf("b", "cam42").ok());
  std::vector<ChunkId> rm(1);
  rm[0].ChunkName = "cam42/x";
  EXPECT_TRUE(missing.Rm("b", rm).ok());
  // None of the calls so far may create anything, not even the first missing parent. Only
  // CreateBucket below makes nope, deeper and b in one go.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("nope")));

  ASSERT_TRUE(missing.CreateBucket("b", "", 0).ok());
  EXPECT_TRUE(std::filesystem::is_directory(root + "/b"));
  EXPECT_THAT(*missing.ListBuckets(""), ElementsAre("b"));

  FSImpl other(dir.Sub("other"));
  ChunkId c;
  c.BucketName = "b";
  c.ChunkName = "k.bin";
  StringReadStream r("data");
  ASSERT_TRUE(other.UploadChunk(c, r).ok());
  EXPECT_EQ(testing::ReadFile(dir.Sub("other/b/k.bin")), "data");
  // Root passes the permission checks, so a directory of mode 0 would not stop it and the
  // expectation holds for other users only.
  if (::geteuid() != 0) {
    ::mkdir(dir.Sub("locked").c_str(), 0);
    FSImpl locked(dir.Sub("locked"));
    EXPECT_FALSE(locked.ListBuckets("").ok());
  }
}

// An empty bucket leaves the root's own entries to the key: every operation
// works on what lies strictly below the root, never on the root itself.
TEST_F(FsStore, EmptyBucketNamesEntriesBelowTheRoot) {
  // The empty bucket simply drops out of the path, so the computed key starts right below the
  // root.
  ChunkId c = Cam42Chunk("");
  StringReadStream r("video");
  ASSERT_TRUE(fs_.UploadChunk(c, r).ok());
  const std::string path = dir_.Sub("cam42/01/240305/07/240305070809.mp4");
  EXPECT_EQ(testing::ReadFile(path), "video");
  ASSERT_TRUE(Put("", "other/x.bin", "x").ok());
  EXPECT_EQ(testing::ReadFile(dir_.Sub("other/x.bin")), "x");

  const Filter f = Cam42Window("");
  EXPECT_THAT(*fs_.ListChunks(f, 10), ElementsAre(path));
  EXPECT_THAT(*fs_.ListObjects("", "cam42/01/240305/07/2403", 0, 0), ElementsAre(path));
  Result<Download> d = fs_.DownloadChunk("", "other/x.bin");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->size, 1);
  EXPECT_THAT(*fs_.DeleteChunks(f), ElementsAre(path));
  EXPECT_FALSE(std::filesystem::exists(path));

  // The removals by key and by folder must work here as well, and must leave the neighbour "other"
  // alone until its own key is named.
  std::vector<ChunkId> rm(1);
  rm[0].ChunkName = "other/x.bin";
  EXPECT_TRUE(fs_.Rm("", rm).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("other/x.bin")));
  EXPECT_TRUE(fs_.Rmrf("", "cam42").ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("cam42")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Sub("other")));
  // The root itself is never the object.
  for (const char* key : {"", ".", "other/..", "/"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(fs_.Rmrf("", key).ok());
    EXPECT_FALSE(fs_.DownloadChunk("", key).ok());
    // "other/.." and "/" are not empty, yet they come down to the root once cleaned, so a check
    // for an empty key alone would let them through. That "other" still exists afterwards shows
    // that nothing was removed.
    rm[0].ChunkName = key;
    EXPECT_FALSE(fs_.Rm("", rm).ok());
  }
  EXPECT_FALSE(fs_.CreateBucket("", "", 0).ok());
  EXPECT_TRUE(std::filesystem::exists(dir_.Sub("other")));
}

// Rm names every key that stays; an absent key counts as removed.
TEST_F(FsStore, RmNamesTheKeysThatStay) {
  ASSERT_TRUE(Put("b", "gone.bin", "1").ok());
  ASSERT_TRUE(Put("b", "full/inner.bin", "2").ok());
  ASSERT_TRUE(Put("b", "full2/inner.bin", "3").ok());
  ASSERT_EQ(::mkdir(dir_.Sub("b/empty").c_str(), 0755), 0);
  // Rm takes away an empty directory like a file but refuses one with entries. A single failure is
  // reported bare, several are put under a count and sorted by text: the keys go in as full2,
  // ../../x, full and are reported as ../../x, full, full2. The cases run in order on the same
  // tree, so "full" must survive the second to fail again in the third.
  struct Case {
    std::vector<std::string> keys;
    std::string error;  // "" for success
  } cases[] = {
      {{"gone.bin", "never/was.bin", "empty"}, ""},
      {{"full"},
       "error deleting object full: remove " + dir_.Sub("b/full") + ": directory not empty"},
      {{"full2", "../../x", "full"},
       "3 errors occurred:\n\t* error deleting object ../../x: path '../x' leads outside the "
       "storage root\n\t* error deleting object full: remove " +
           dir_.Sub("b/full") + ": directory not empty\n\t* error deleting object full2: remove " +
           dir_.Sub("b/full2") + ": directory not empty\n\n"},
  };
  for (const auto& c : cases) {
    std::vector<ChunkId> rm(c.keys.size());
    for (size_t i = 0; i < c.keys.size(); ++i) rm[i].ChunkName = c.keys[i];
    EXPECT_EQ(fs_.Rm("b", rm).message(), c.error) << ::testing::PrintToString(c.keys);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("b/gone.bin")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("b/empty")));
  EXPECT_EQ(testing::ReadFile(dir_.Sub("b/full/inner.bin")), "2");
  EXPECT_EQ(testing::ReadFile(dir_.Sub("b/full2/inner.bin")), "3");
}

// What a store call did when run by a user who may not write where the
// chunks lie: root runs it as "nobody" in a child process, anyone else
// gets the directories made read-only. The child reports the names it got
// and the error text.
struct Outcome {
  // When skipped is set the call could not be run as intended, and error holds the reason for the
  // skip instead of the store's message.
  std::vector<std::string> names;
  std::string error;
  bool skipped = false;
};

// The child writes the error text, empty on success, and then a newline before each name. Success
// with the names a and b travels as "\na\nb". Neither the error nor a name may contain a newline,
// or it would be split into further names.
Outcome AsUnprivileged(const std::function<Result<Names>()>& call) {
  int fds[2];
  if (::pipe(fds) != 0) return {{}, "pipe", true};
  // Only the return value crosses over. The child has its own copy of memory, so whatever the call
  // changes in captured variables is lost to the parent. It leaves through _exit, which skips the
  // exit handlers and static destructors inherited from the test program.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to change first: once the user id is no longer root's, setgid would be
    // refused. The exit code 77 is not zero, so the parent turns it into a skip.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
    Result<Names> got = call();
    std::string out = got.ok() ? "" : got.status().message();
    for (const auto& n : got.ok() ? *got : Names{}) out += "\n" + n;
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent gives up its own write end before reading; while any write end is open, read would
  // wait for more data instead of reporting the end.
  std::string out;
  char buf[4096];
  // Reads to the end before waiting for the child. The other way round, a child with more output
  // than the pipe holds would block in write while the parent blocked in waitpid.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {{}, "child failed", true};
  Outcome o;
  // For "\na\nb" the first newline is at 0, so the error is empty; the loop then takes a between 0
  // and 2, and b from 2 to the end. Without a newline the whole text is the error and the loop
  // does not run.
  const auto nl = out.find('\n');
  o.error = out.substr(0, nl);
  for (size_t i = nl; i != std::string::npos;) {
    const size_t j = out.find('\n', i + 1);
    o.names.push_back(out.substr(i + 1, j == std::string::npos ? j : j - i - 1));
    i = j;
  }
  return o;
}

class FsRefusals : public FsStore {
 protected:
  // Chunks of hours 10 and 11 of cam42's stream 1; hour 11's directory is
  // read-only (and root's), hour 10's open to everyone.
  void SetUp() override {
    ASSERT_TRUE(Put("b", kOpen, "1").ok());
    ASSERT_TRUE(Put("b", kLocked, "2").ok());
    // The directories down to the day must be open for passing through, or the unprivileged user
    // would fail on the way and not at the hour directory under test.
    for (const char* d : {"", "/b", "/b/cam42", "/b/cam42/01", "/b/cam42/01/240305"}) {
      ASSERT_EQ(::chmod((dir_.path() + d).c_str(), 0755), 0);
    }
    // Removing a file needs write permission on its directory, not on the file. Mode 0777 lets
    // anyone delete in hour 10; 0555 lets hour 11 be entered and listed, but nothing in it removed
    // by a user other than root.
    ASSERT_EQ(::chmod(dir_.Sub("b/cam42/01/240305/10").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir_.Sub("b/cam42/01/240305/11").c_str(), 0555), 0);
  }
  static constexpr const char* kOpen = "cam42/01/240305/10/240305100000.mp4";
  static constexpr const char* kLocked = "cam42/01/240305/11/240305110000.mp4";
};

TEST_F(FsRefusals, DeleteChunksLeavesOutFilesThatStay) {
  // The window from 10:00 to 12:00 takes in both chunks, so one call meets a file it can delete
  // and one it cannot.
  Filter f;
  f.Objid = "cam42";
  f.BucketName = "b";
  f.StreamNum = 1;
  f.TimeFrom = Time::FromUnix(FromCivil(2024, 3, 5, 10, 0, 0));
  f.TimeTo = Time::FromUnix(FromCivil(2024, 3, 5, 12, 0, 0));
  // The file that stays is told to the diagnostics, which come back after
  // the names.
  Outcome o = AsUnprivileged([&]() -> Result<Names> {
    // The sink runs in the child, so its lines must be appended to the returned names to reach the
    // parent.
    Names lines;
    FSImpl fs(dir_.path(), [&](std::string_view line) { lines.emplace_back(line); });
    VESK_ASSIGN_OR_RETURN(Names deleted, fs.DeleteChunks(f));
    deleted.insert(deleted.end(), lines.begin(), lines.end());
    return deleted;
  });
  if (o.skipped) GTEST_SKIP() << o.error;
  // A file that stays does not fail the call: it is missing from the returned names and appears
  // only in the diagnostics.
  EXPECT_EQ(o.error, "");
  const std::string locked = dir_.Sub("b/") + kLocked;
  EXPECT_THAT(o.names,
              ElementsAre(dir_.Sub("b/") + kOpen, "error deleting object " + locked + ": remove " +
                                                      locked + ": permission denied"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("b/") + kOpen));
  EXPECT_EQ(testing::ReadFile(dir_.Sub("b/") + kLocked), "2");
}

TEST_F(FsRefusals, RmrfNamesWhatStays) {
  Outcome o = AsUnprivileged([&]() -> Result<Names> {
    // The folder is named, but the error must name the file that could not go. It gives the key
    // within the bucket, where DeleteChunks gives the full path.
    Status st = fs_.Rmrf("b", "cam42/01/240305/11/");
    if (!st.ok()) return st;
    return Names{};
  });
  if (o.skipped) GTEST_SKIP() << o.error;
  EXPECT_EQ(o.error, std::string("error deleting object ") + kLocked + ": remove " +
                         dir_.Sub("b/") + kLocked + ": permission denied");
  EXPECT_EQ(testing::ReadFile(dir_.Sub("b/") + kLocked), "2");
  // What can go, goes.
  o = AsUnprivileged([&]() -> Result<Names> {
    Status st = fs_.Rmrf("b", "cam42/01/240305/10/240305100000.mp4");
    if (!st.ok()) return st;
    return Names{};
  });
  EXPECT_EQ(o.error, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("b/") + kOpen));
}

// A directory of many more entries than one read of the kernel's takes:
// every name once, whole, in byte order, with its type.
TEST(FsWalk, LargeDirectoriesListEveryEntryInOrder) {
  // The number and dash in the generated names keep them distinct even when no padding follows.
  // One name in ten becomes a directory, so both types are spread through the order.
  TempDir dir;
  std::mt19937 rng(3);
  std::vector<std::string> files, dirs;
  for (int i = 0; i < 3000; ++i) {
    // Many share their first eight bytes (as chunk names of one hour do), or
    // sixteen and more.
    std::string name = std::string(i % 3 == 0   ? "shared-by-many-names-"
                                   : i % 3 == 1 ? "24030507"
                                                : "") +
                       std::to_string(i) + "-";
    const size_t len = 1 + rng() % 200;
    // Names shorter than the drawn length are padded with letters and with bytes from 0x80 to
    // 0xfe. The high bytes expose a comparison that treats char as signed, which would sort them
    // before the letters.
    while (name.size() < len)
      name.push_back(static_cast<char>(rng() % 2 ? 'a' + rng() % 26 : 0x80 + rng() % 0x7f));
    (i % 10 == 0 ? dirs : files).push_back(name);
  }
  // Each a prefix of the next: a name's end sorts before any byte.
  for (std::string name = "p"; name.size() <= 24; name += "p") files.push_back(name);
  for (const auto& f : files) testing::WriteFile(dir.Sub(f), "");
  for (const auto& d : dirs) std::filesystem::create_directory(dir.Sub(d));
  fswalk::DirEntries got;
  ASSERT_EQ(fswalk::ReadDirSorted(dir.path(), got), 0);
  std::vector<std::pair<std::string, bool>> listed, want;
  for (const auto& e : got) {
    ASSERT_EQ(e.name.data()[e.name.size()], '\0');  // usable as a C string
    // The type is settled through TypeAt with the path at hand, since a file system may leave the
    // type in a directory entry unknown.
    listed.push_back({std::string(e.name),
                      fswalk::TypeAt(AT_FDCWD, dir.Sub(std::string(e.name)).c_str(), e.type) ==
                          fswalk::EntryType::kDir});
  }
  for (const auto& f : files) want.push_back({f, false});
  for (const auto& d : dirs) want.push_back({d, true});
  // std::string compares its bytes as unsigned, which is the order the reader has to deliver. The
  // names are distinct, so the flag never decides the order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
}

// The day and hour steps skip directories that cannot hold a match; the
// result must equal a walk that reads everything, for any tree of keys.
TEST(FsPrune, PrunedListingsEqualFullWalks) {
  TempDir dir;
  std::mt19937 rng(42);
  // Some object ids are cleaned on the way to the start directory ("a//01"
  // starts in a/01), so their window prefixes are not in the paths below it.
  const std::vector<std::string> objids = {"cam42", "05",    "0",       "2403",  "a/01",
                                           "x-1",   "a//01", "./cam42", "a/./01"};
  std::vector<std::pair<std::string, int64_t>> streams;
  // Ids such as "05" and "2403" look like parts of a day or hour, and stream 100 starts with the
  // digits of stream 10, so a pruning rule that confuses path levels or compares too few
  // characters gives a different listing.
  for (const auto& o : objids) {
    for (int64_t s : {0, 1, 7, 10, 100}) streams.push_back({o, s});
  }
  // The chunks spread over 40 days from 20 February 2024, across the leap day and the turn of the
  // month, up to the end of 30 March.
  const int64_t base = FromCivil(2024, 2, 20, 0, 0, 0);
  for (int i = 0; i < 2000; ++i) {
    auto [o, s] = streams[rng() % streams.size()];
    ChunkId c;
    c.Objid = o;
    c.StreamNum = s;
    c.Time = Time::FromUnix(base + static_cast<int64_t>(rng() % (40 * 86400)));
    // A slash in the codec adds a level below the hour: the time with ".05" becomes a directory
    // holding a file named 07, which looks like an hour.
    c.Codec = (rng() % 7 == 0) ? "05/07" : "mp4";
    testing::WriteFile(dir.Sub("b/" + CreateChunkPath(c)), "");
    // Some lie astray, right in their stream's directory, where no day
    // directory's pruning hides them.
    if (rng() % 5 == 0) {
      testing::WriteFile(dir.Sub("b/" + CreatePrefix(o, s, Time(), timeGran::None) + "/" +
                                 UTCTimeToChunkTime(c.Time) + ".mp4"),
                         "");
    }
  }
  FSImpl fs(dir.path());
  // The reference lister for WalkChunks: it visits every file below the prefix's directory and
  // keeps those whose path contains the prefix anywhere. The visitor's answer is passed on, so
  // WalkChunks can steer this walk too. It returns OK whatever the walk itself returns.
  struct Unpruned : PrefixLister {
    std::string root;
    Status ListNames(const std::string& bucket, const std::string& prefix,
                     const std::function<Visit(const std::string&)>& visit) override {
      fswalk::Walk(fspath::Join({root, bucket, fspath::DirPart(prefix)}),
                   [&](const fswalk::Entry& e) {
                     if (e.type != fswalk::EntryType::kFile) return Visit::kContinue;
                     if (e.path.find(prefix) == std::string::npos) return Visit::kContinue;
                     return visit(e.path);
                   });
      return Status::OK();
    }
  } unpruned;
  unpruned.root = dir.path();
  // Windows may start a day before the first chunk or after the last one and run for just under 20
  // days, so empty and partly filled ones occur as well.
  std::uniform_int_distribution<int64_t> when(base - 86400, base + 41 * 86400);
  int checked = 0;
  for (const auto& [o, s] : streams) {
    for (int k = 0; k < 2; ++k) {
      const int64_t a = when(rng), b = a + static_cast<int64_t>(rng() % (20 * 86400));
      for (timeGran g : {timeGran::Mon, timeGran::Day, timeGran::Hour}) {
        const std::string prefix = CreatePrefix(o, s, Time::FromUnix(a), g);
        const std::string start = fspath::Join({dir.path(), "b", fspath::DirPart(prefix)});
        std::vector<std::string> pruned, full;
        // Both walks filter with the same test, so a directory that pruning needlessly enters does
        // no harm; only a match it skips makes the lists differ.
        auto collect = [&](std::vector<std::string>& out) {
          return [&](const fswalk::Entry& e) {
            if (e.type == fswalk::EntryType::kFile && e.path.find(prefix) != std::string::npos) {
              out.push_back(e.path);
            }
            return Visit::kContinue;
          };
        };
        // The two walks differ in the last argument alone. The prune gets the start directory
        // along with the prefix, because part of the prefix is already used up by the start path.
        fswalk::Walk(start, collect(pruned), fswalk::ChunkPrefixPrune(start, prefix));
        fswalk::Walk(start, collect(full));
        ASSERT_EQ(pruned, full) << prefix;
        checked += !full.empty();
      }
      Filter f;
      f.Objid = o;
      f.BucketName = "b";
      f.StreamNum = s;
      f.TimeFrom = Time::FromUnix(a);
      f.TimeTo = Time::FromUnix(b);
      // Same answer (names or failure) as the walk over unpruned listings.
      Result<Names> got = fs.ListChunks(f, 100000);
      Result<Names> want = WalkChunks(f, 100000, unpruned);
      ASSERT_EQ(got.ok(), want.ok());
      if (got.ok()) {
        ASSERT_EQ(*got, *want);
      }
    }
  }
  // Two empty lists are equal too. This makes sure that more than 30 of the 270 prefixes compared
  // really matched files.
  EXPECT_GT(checked, 30);
}

}  // namespace
}  // namespace vesk
