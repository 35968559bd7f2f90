// veskcli beside rclone on every store: rclone lists and reads byte for
// byte what veskcli wrote and merged, veskcli finds, reads and deletes by
// time window chunks that rclone wrote, and awkward object names survive
// the way from either side to the other. rclone shares no code with vesk,
// so a store that vesk writes or names differently from the rest of the
// world fails here. Each store skips when its test server is not running;
// everything skips without rclone.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/azurite.h"
#include "testing/gcs_fixture.h"
#include "testing/minio_fixture.h"
#include "testing/moto.h"
#include "testing/process.h"
#include "testing/rclone.h"
#include "testing/swift_fixture.h"
#include "testing/temp_dir.h"
#include "vesk/base/time.h"

namespace vesk {
namespace {

constexpr size_t kMiB = 1024 * 1024;

using Env = std::map<std::string, std::optional<std::string>>;

// One store as both sides reach it.
struct PeerStore {
  Env vesk_env;
  testing::RcloneRemote remote;
  // What rclone puts before a bucket's name: "peer:", and for local files
  // the store's root directory.
  std::string rclone_root = "peer:";
  // The fs store's root, whose listings are file paths; empty for the
  // cloud stores, whose listings are keys.
  std::string fs_root;
  bool merges = false;
};

Env Settings(const std::map<std::string, std::string>& m) { return Env(m.begin(), m.end()); }

// The store of the test parameter, or nullopt with the reason to skip.
std::optional<PeerStore> StoreFor(const std::string& kind, const std::string& work,
                                  std::string* skip) {
  PeerStore p;
  const auto not_running = [skip](const std::string& var, const std::string& script) {
    *skip = var + " is not set: start scripts/servers/" + script;
    return std::nullopt;
  };
  if (kind == "s3" || kind == "minio" || kind == "oss") {
    const auto moto = testing::MotoEndpoint();
    if (!moto) return not_running("VESK_TEST_S3_ENDPOINT", "moto.sh");
    p.remote = testing::RcloneS3(*moto);
    if (kind == "s3") {
      p.vesk_env = Settings({{"STORAGE_MEDIA_TYPE", "aws.s3"},
                             {"STORAGE_MEDIA_S3_ACCESSKEY", "testing"},
                             {"STORAGE_MEDIA_S3_SECRETKEY", "testing"},
                             {"AWS_ENDPOINT_URL_S3", *moto}});
      p.vesk_env["AWS_ENDPOINT_URL"] = std::nullopt;
      p.vesk_env["AWS_PROFILE"] = std::nullopt;
      p.merges = true;
    } else if (kind == "minio") {
      p.vesk_env = Settings(testing::MinioEnv(*moto));
      p.vesk_env["MINIO_SECURE"] = std::nullopt;
      p.merges = true;
    } else {
      p.vesk_env = Settings({{"STORAGE_MEDIA_TYPE", "alibaba.oss"},
                             {"OSS_ENDPOINT", *moto},
                             {"OSS_ACCESS_KEY", "testing"},
                             {"OSS_SECRET_KEY", "testing"}});
    }
  } else if (kind == "swift") {
    const auto server = testing::SwiftTestServer();
    if (!server) return not_running("VESK_TEST_SWIFT_AUTH", "swift.sh");
    p.vesk_env = Settings(testing::SwiftEnv(*server));
    p.remote = testing::RcloneSwift(*server);
    p.merges = true;
  } else if (kind == "azure") {
    const auto server = testing::AzuriteServer();
    if (!server) return not_running("VESK_TEST_AZURITE_ENDPOINT", "azurite.sh");
    p.vesk_env = Settings(testing::AzuriteEnv(*server));
    // Azurite's own certificate, whichever CA variable the store reads.
    p.vesk_env["SSL_CERT_FILE"] = server->ca_file;
    p.vesk_env["CURL_CA_BUNDLE"] = server->ca_file;
    for (const char* unset : {"AZURE_STORAGE_ACCOUNT", "AZURE_STORAGE_ACCESS_KEY",
                              "AZURE_STORAGE_ENDPOINT_SUFFIX", "AWS_CA_BUNDLE"}) {
      p.vesk_env[unset] = std::nullopt;
    }
    p.remote = testing::RcloneAzure(*server);
    p.merges = true;
  } else if (kind == "gcs") {
    const auto endpoint = testing::GcsEndpoint();
    if (!endpoint) return not_running("VESK_TEST_GCS_ENDPOINT", "gcs.sh");
    p.vesk_env = Settings(testing::GcsEnv(*endpoint));
    p.remote = testing::RcloneGcs(*endpoint);
    p.merges = true;
  } else {
    p.fs_root = work + "/fs-root";
    std::filesystem::create_directories(p.fs_root);
    p.vesk_env = Settings({{"STORAGE_MEDIA_TYPE", "fs"}, {"STORAGE_FS_DIR", p.fs_root}});
    p.remote = testing::RcloneLocal();
    p.rclone_root = "peer:" + p.fs_root + "/";
  }
  p.vesk_env["K8S_PROJECT_ID"] = std::nullopt;
  return p;
}

// The JSON line veskcli ends its output with (diagnostic lines may come
// first).
nlohmann::json LastLine(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  const size_t nl = s.rfind('\n');
  return nlohmann::json::parse(nl == std::string::npos ? s : s.substr(nl + 1), nullptr, false);
}

std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) % 251);
  return s;
}

// "" when got is want; else where the two part, and for a compound of
// `parts` (their sizes, in name order) which part that byte belongs to.
std::string Mismatch(const std::string& got, const std::string& want,
                     const std::vector<size_t>& parts = {}) {
  if (got == want) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  std::string out = "got " + std::to_string(got.size()) + " bytes, want " +
                    std::to_string(want.size()) + "; first difference at byte " +
                    std::to_string(at);
  size_t start = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (at < start + parts[i] || i + 1 == parts.size()) {
      out += ", in part " + std::to_string(i + 1) + " of " + std::to_string(parts.size()) +
             " (in name order; parts of " + std::to_string(parts[0]);
      for (size_t j = 1; j < parts.size(); ++j) out += ", " + std::to_string(parts[j]);
      out += " bytes)";
      break;
    }
    start += parts[i];
  }
  return out;
}

// Unix seconds of a UTC calendar time, as veskcli takes them.
std::string At(int y, int mo, int d, int h, int mi, int s) {
  return std::to_string(FromCivil(y, mo, d, h, mi, s));
}

class RclonePeer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!testing::HaveRclone()) GTEST_SKIP() << "rclone is not installed (scripts/install-deps.sh)";
    std::string skip;
    auto store = StoreFor(GetParam(), work_.path(), &skip);
    if (!store) GTEST_SKIP() << skip;
    store_ = std::move(*store);
    bucket_ = testing::UniqueBucket("peer");
    const auto made = Vesk({"cmd=create", "bucket=" + bucket_, "project=vesk-peer", "lifespan=1"});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    made_ = true;
  }

  void TearDown() override {
    if (!made_) return;
    const auto purged = Rclone({"purge", Remote("")});
    EXPECT_EQ(purged.exit_code, 0) << purged.err;
  }

  testing::ProcessResult Vesk(const std::vector<std::string>& args) {
    testing::ProcessOptions o;
    o.argv = {VESK_BINARY_DIR "/apps/veskcli/veskcli"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = store_.vesk_env;
    return testing::RunProcess(o);
  }

  testing::ProcessResult Rclone(const std::vector<std::string>& args) {
    return testing::RunRclone(store_.remote, work_.path(), args);
  }

  // rclone's name of a key of the bucket ("" names the bucket).
  std::string Remote(const std::string& key) const {
    return store_.rclone_root + bucket_ + (key.empty() ? "" : "/" + key);
  }

  // Every object below `folder` of the bucket as rclone lists it: the name
  // relative to the folder, and its size.
  std::map<std::string, int64_t> RcloneListing(const std::string& folder = "") {
    const auto r = Rclone({"lsjson", "-R", "--files-only", Remote(folder)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, int64_t> out;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_array()) {
      ADD_FAILURE() << "rclone lsjson: " << r.out << r.err;
      return out;
    }
    for (const auto& e : j) out[e.value("Path", "")] = e.value("Size", int64_t{-1});
    return out;
  }

  // The "chunks" of veskcli's answer as keys of the bucket: the fs store
  // answers with file paths, of which its listings also give directories.
  std::vector<std::string> Keys(const testing::ProcessResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto line = LastLine(r.out);
    EXPECT_EQ(line.value("error", "?"), "") << r.out;
    std::vector<std::string> out;
    for (const auto& name : line.value("chunks", nlohmann::json::array())) {
      std::string key = name.get<std::string>();
      if (!store_.fs_root.empty()) {
        if (std::filesystem::is_directory(key)) continue;
        const std::string root = store_.fs_root + "/" + bucket_ + "/";
        if (key.rfind(root, 0) == 0) key = key.substr(root.size());
      }
      out.push_back(key);
    }
    return out;
  }

  testing::TempDir work_;
  PeerStore store_;
  std::string bucket_;
  bool made_ = false;
};

TEST_P(RclonePeer, ReadsEveryByteThatVeskWroteAndMerged) {
  // Two streams whose sizes, in name order, put chunks over 5 MiB (which the
  // S3-family merges copy inside the store) between small and empty ones.
  struct Chunk {
    std::string key;
    size_t size;
  };
  const std::vector<Chunk> chunks = {
      {"cam7/00/240305/10/240305100000.mp4", 5 * kMiB + 5},
      {"cam7/00/240305/10/240305100010.mp4", 0},
      {"cam7/00/240305/10/240305100020.mp4", 1},
      {"cam7/00/240305/10/240305100030.mp4", 6 * kMiB},
      {"cam7/00/240305/10/240305100040.mp4", 3000},
      {"cam7/01/240305/10/240305100000.mp4", 3000},
      {"cam7/01/240305/10/240305100010.mp4", 6 * kMiB},
      {"cam7/01/240305/10/240305100020.mp4", 0},
      {"cam7/01/240305/10/240305100030.mp4", 5 * kMiB + 5},
      {"cam7/01/240305/10/240305100040.mp4", 1},
  };
  const std::string tree = work_.Sub("tree");
  std::map<std::string, std::string> data;
  std::map<std::string, int64_t> want;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    data[c.key] = Bytes(c.size, static_cast<int>(i) + 1);
    testing::WriteFile(tree + "/" + c.key, data[c.key]);
    const auto up = Vesk(
        {"cmd=upload", "bucket=" + bucket_, "file_from=" + tree + "/" + c.key, "file_to=" + c.key});
    ASSERT_EQ(up.exit_code, 0) << c.key << ": " << up.out << up.err;
    want[c.key] = static_cast<int64_t>(c.size);
  }

  // Each stream merged into one compound: its chunks back to back in name
  // order, whatever their sizes.
  struct Compound {
    std::string want;
    std::vector<size_t> parts;
  };
  std::map<std::string, Compound> compounds;
  if (store_.merges) {
    for (const std::string stream : {"00", "01"}) {
      const auto merged = Vesk({"cmd=merge", "bucket=" + bucket_, "file_from=cam7/" + stream + "/*",
                                "file_to=merged/" + stream, "suffix=.mp4"});
      const auto names = Keys(merged);
      ASSERT_EQ(names.size(), 1u) << merged.out << merged.err;
      const std::string& name = names[0];
      EXPECT_EQ(name.rfind("merged/" + stream + "/", 0), 0u) << name;
      EXPECT_TRUE(name.ends_with(".mp4")) << name;
      Compound& c = compounds[name];
      for (const auto& [key, bytes] : data) {
        if (key.rfind("cam7/" + stream + "/", 0) != 0) continue;
        c.want += bytes;
        c.parts.push_back(bytes.size());
      }
      testing::WriteFile(tree + "/" + name, c.want);
      want[name] = static_cast<int64_t>(c.want.size());
    }
  }

  // Every key with its size, nothing else (no merge leftovers), and every
  // byte as rclone downloads it.
  EXPECT_EQ(RcloneListing(), want);
  // One line a file: "= name" when both sides hold the same bytes; "*"
  // (they differ), "+" or "-" (only on one side) and "!" (unreadable) else.
  const auto check = Rclone({"check", "--download", "--combined", "-", tree, Remote("")});
  std::string differing;
  for (size_t pos = 0, end; pos < check.out.size(); pos = end + 1) {
    end = check.out.find('\n', pos);
    if (end == std::string::npos) end = check.out.size();
    if (check.out.compare(pos, 2, "= ") != 0) differing += check.out.substr(pos, end - pos) + "\n";
  }
  EXPECT_EQ(differing, "") << check.err;
  EXPECT_EQ(check.exit_code, 0) << check.err;
  for (const auto& [name, c] : compounds) {
    const auto cat = Rclone({"cat", Remote(name)});
    ASSERT_EQ(cat.exit_code, 0) << name << ": " << cat.err;
    EXPECT_EQ(Mismatch(cat.out, c.want, c.parts), "") << name;
  }

  // Ranges, as players seek: across the 5 MiB mark, to the end and past it.
  const std::string& big = chunks[3].key;  // 6 MiB
  struct Range {
    size_t offset, count;
  };
  for (const Range r : {Range{0, 1}, Range{5 * kMiB - 3, 10}, Range{6 * kMiB - 4, 100}}) {
    const auto cat = Rclone({"cat", "--offset", std::to_string(r.offset), "--count",
                             std::to_string(r.count), Remote(big)});
    ASSERT_EQ(cat.exit_code, 0) << cat.err;
    EXPECT_EQ(Mismatch(cat.out, data[big].substr(r.offset, r.count)), "")
        << big << " from byte " << r.offset;
  }
}

TEST_P(RclonePeer, FindsGetsAndDeletesByWindowTheChunksRcloneWrote) {
  // Chunks around an hour, a day and a month boundary, laid out as the
  // recorders name them.
  const std::string a = "cam9/00/240229/23/240229235958.mp4";
  const std::string b = "cam9/00/240301/00/240301000010.mp4";
  const std::string c = "cam9/00/240301/00/240301005959.mp4";
  const std::string d = "cam9/00/240301/01/240301010000.mp4";
  const std::string e = "cam9/00/240305/10/240305100020.mp4";
  const std::string g = "cam9/01/240301/00/240301000030.mp4";
  const std::string h = "cam9/01/240320/12/240320120000.mp4";
  std::map<std::string, size_t> sizes = {{a, 3000},  {b, 0},    {c, 1}, {d, 5 * kMiB + 5},
                                         {e, 70000}, {g, 2000}, {h, 10}};
  // The Cloud Storage client sends files over 16 MiB as resumable uploads in
  // chunks: the fake server must answer them as the service does.
  const std::string other = "cam8/00/240301/00/240301000000.mp4";
  if (GetParam() == "gcs") sizes[other] = 16 * kMiB + 1;
  const std::string tree = work_.Sub("tree");
  std::map<std::string, std::string> data;
  int seed = 11;
  for (const auto& [key, size] : sizes) {
    data[key] = Bytes(size, seed++);
    testing::WriteFile(tree + "/" + key, data[key]);
  }
  const auto copied = Rclone({"copy", tree, Remote("")});
  ASSERT_EQ(copied.exit_code, 0) << copied.err;

  struct Window {
    const char* what;
    std::string streams, from, to;
    std::vector<std::string> want;
  };
  const std::vector<Window> windows = {
      {"an hour and the next",
       "all",
       At(2024, 3, 1, 0, 0, 0),
       At(2024, 3, 1, 1, 0, 0),
       {b, c, d, g}},
      {"30 s of lead into the day before",
       "0",
       At(2024, 2, 29, 23, 59, 40),
       At(2024, 3, 1, 0, 0, 10),
       {a, b}},
      {"days", "0", At(2024, 3, 1, 0, 0, 0), At(2024, 3, 5, 23, 0, 0), {b, c, d, e}},
      {"months", "all", At(2024, 2, 1, 0, 0, 0), At(2024, 3, 31, 0, 0, 0), {a, b, c, d, e, g, h}},
      {"a chunk begun 30 s before",
       "1",
       At(2024, 3, 20, 12, 0, 30),
       At(2024, 3, 20, 13, 0, 0),
       {h}},
      {"a chunk begun 31 s before", "1", At(2024, 3, 20, 12, 0, 31), At(2024, 3, 20, 13, 0, 0), {}},
  };
  for (const Window& w : windows) {
    EXPECT_EQ(Keys(Vesk({"cmd=list", "objid=cam9", "streams=" + w.streams, "bucket=" + bucket_,
                         "utc_from=" + w.from, "utc_to=" + w.to})),
              w.want)
        << w.what;
  }

  for (const auto& [key, bytes] : data) {
    const std::string file = work_.Sub("got");
    const auto got = Vesk({"cmd=get", "bucket=" + bucket_, "file_from=" + key, "file_to=" + file});
    ASSERT_EQ(got.exit_code, 0) << key << ": " << got.out << got.err;
    EXPECT_EQ(Mismatch(testing::ReadFile(file), bytes), "") << key;
  }

  // A whole stream up to a time, and a window of the other.
  EXPECT_EQ(Keys(Vesk({"cmd=delete", "objid=cam9", "streams=0", "bucket=" + bucket_,
                       "utc_to=" + At(2024, 3, 1, 0, 59, 59)})),
            (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(
      Keys(Vesk({"cmd=delete", "objid=cam9", "streams=1", "bucket=" + bucket_,
                 "utc_from=" + At(2024, 3, 20, 11, 0, 0), "utc_to=" + At(2024, 3, 20, 12, 0, 0)})),
      (std::vector<std::string>{h}));
  std::map<std::string, int64_t> left;
  for (const std::string& key : {d, e, g}) left[key] = static_cast<int64_t>(sizes[key]);
  if (sizes.count(other)) left[other] = static_cast<int64_t>(sizes[other]);
  EXPECT_EQ(RcloneListing(), left);
}

// Object names that other programs of an installation may well use: URL
// delimiters, escapes, blanks, non-ASCII letters, and a name of 1000 bytes
// (the stores take up to 1024; local file names end at 255 bytes a
// component, so it has several).
std::vector<std::string> OddNames(const std::string& folder) {
  std::vector<std::string> names = {
      "with blanks/a b  c.mp4",
      "plus/a+b+c.mp4",
      "percent/100%25 %41%zz%.mp4",
      "hash/#frag#.mp4",
      "query/why?x&y;z.mp4",
      "punct/!$&'()*,;:@[]~.mp4",
      "utf8/Überwachung-видео-监控-🎥.mp4",
  };
  for (std::string& n : names) n = folder + n;
  const std::string tail = ".mp4";
  std::string name = folder + "long";
  for (size_t left; (left = 1000 - tail.size() - name.size()) > 0;) {
    const size_t len = left > 201 ? 150 : left - 1;
    name += "/é" + std::string(len - 2, 'x');  // "é" is two bytes
  }
  names.push_back(name + tail);
  return names;
}

TEST_P(RclonePeer, OddObjectNamesTravelBothWays) {
  // veskcli writes, rclone lists and reads.
  std::map<std::string, int64_t> want;
  for (const std::string& key : OddNames("vesk/")) {
    const std::string file = work_.Sub("up");
    testing::WriteFile(file, "from vesk: " + key);
    const auto up =
        Vesk({"cmd=upload", "bucket=" + bucket_, "file_from=" + file, "file_to=" + key});
    EXPECT_EQ(up.exit_code, 0) << key << ": " << up.out << up.err;
    want[key.substr(5)] = static_cast<int64_t>(("from vesk: " + key).size());
  }
  ASSERT_EQ(OddNames("vesk/").back().size(), 1000u);
  EXPECT_EQ(RcloneListing("vesk"), want);
  for (const std::string& key : OddNames("vesk/")) {
    const auto cat = Rclone({"cat", Remote(key)});
    EXPECT_EQ(cat.exit_code, 0) << key << ": " << cat.err;
    EXPECT_EQ(cat.out, "from vesk: " + key);
  }

  // rclone writes, veskcli lists and reads.
  std::vector<std::string> keys = OddNames("rclone/");
  for (const std::string& key : keys) {
    const std::string file = work_.Sub("up");
    testing::WriteFile(file, "from rclone: " + key);
    const auto up = Rclone({"copyto", file, Remote(key)});
    EXPECT_EQ(up.exit_code, 0) << key << ": " << up.err;
  }
  std::vector<std::string> listed =
      Keys(Vesk({"cmd=ls", "bucket=" + bucket_, "file_from=rclone/"}));
  std::sort(listed.begin(), listed.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(listed, keys);
  for (const std::string& key : keys) {
    const std::string file = work_.Sub("got");
    const auto got = Vesk({"cmd=get", "bucket=" + bucket_, "file_from=" + key, "file_to=" + file});
    EXPECT_EQ(got.exit_code, 0) << key << ": " << got.out << got.err;
    EXPECT_EQ(testing::ReadFile(file), "from rclone: " + key) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RclonePeer,
                         ::testing::Values("s3", "minio", "oss", "swift", "azure", "gcs", "fs"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vesk
