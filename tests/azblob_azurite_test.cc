// AzblobImpl against Azurite (VESK_TEST_AZURITE_ENDPOINT, started by
// scripts/servers/azurite.sh), beside the official JavaScript client as an
// independent peer: merges inside the service, uploads of every size,
// deletions the service refuses, and failures that must be clear.

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/azurite.h"
#include "testing/diagnostic_lines.h"
#include "testing/fault_transport.h"
#include "testing/map_env.h"
#include "testing/moto.h"
#include "testing/temp_dir.h"
#include "vesk/auth/crypto.h"
#include "vesk/chunk/keys.h"
#include "vesk/http/url.h"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kBase = 1709632800;  // 2024-03-05T10:00:00Z

std::string Sha(const std::string& data) {
  return auth::Hex(auth::Sha256(data)) + " " + std::to_string(data.size()) + "\n";
}

class AzblobAzurite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::AzuriteServer();
    if (!s)
      GTEST_SKIP() << "VESK_TEST_AZURITE_ENDPOINT is not set: start scripts/servers/azurite.sh";
    server_ = *s;
    fault_ = std::make_shared<testing::FaultTransport>(testing::AzuriteTransport(server_));
    store_ = testing::MakeAzblob(server_, fault_, diag_.Sink());
    ASSERT_NE(store_, nullptr);
    bucket_ = testing::UniqueBucket("azblob");
    ASSERT_TRUE(store_->CreateBucket(bucket_, "p", 30).ok());
  }

  Status Put(const std::string& key, const std::string& data) {
    ChunkId c;
    c.BucketName = bucket_;
    c.ChunkName = key;
    c.Size = static_cast<int64_t>(data.size());
    StringReadStream r(data);
    return store_->UploadChunk(c, r);
  }
  std::string Get(const std::string& key) {
    auto d = store_->DownloadChunk(bucket_, key);
    if (!d.ok()) return d.status().message();
    auto data = ReadAll(*d->stream);
    return data.ok() ? *data : data.status().message();
  }
  // Chunks "cam/00/.../<time>.mp4" one second apart, eight uploads at once;
  // each holds its index as text.
  std::vector<std::string> PutChunks(int n) {
    std::vector<std::string> keys(static_cast<size_t>(n));
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < n;) {
          ChunkId c;
          c.BucketName = bucket_;
          c.Objid = "cam";
          c.Time = Time::FromUnix(kBase + i);
          c.Codec = "mp4";
          StringReadStream r(std::to_string(i) + ",");
          if (!store_->UploadChunk(c, r).ok()) ++failures;
          keys[static_cast<size_t>(i)] = CreateChunkPath(c);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    return keys;
  }
  static std::string Joined(int n) {
    std::string all;
    for (int i = 0; i < n; ++i) all += std::to_string(i) + ",";
    return all;
  }
  Names Under(const std::string& prefix) {
    auto names = store_->ListObjects(bucket_, prefix + "*", 0, 0);
    return names.ok() ? *names : Names{"<" + names.status().message() + ">"};
  }

  testing::Azurite server_;
  testing::DiagnosticLines diag_;
  std::shared_ptr<testing::FaultTransport> fault_;
  std::unique_ptr<AzblobImpl> store_;
  std::string bucket_;
};

TEST_F(AzblobAzurite, FifteenHundredChunksMergeThroughTwoTemporaryBlobsIntoOne) {
  const std::vector<std::string> keys = PutChunks(1500);

  // A source that goes away between the listing and its staging fails the
  // merge with the service's answer, and the temporary folder still goes.
  std::atomic<bool> deleted{false};
  auto other = testing::MakeAzblob(server_);
  fault_->set_fault([&](const http::Request& req) -> std::optional<testing::FakeReply> {
    if (req.headers.Has("x-ms-copy-source") && !deleted.exchange(true)) {
      std::vector<ChunkId> gone(1);
      gone[0].ChunkName = keys[700];
      EXPECT_TRUE(other->Rm(bucket_, gone).ok());
    }
    return std::nullopt;
  });
  auto failed = store_->MergeChunks(bucket_, "cam/*", "merged", ".mp4");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.status().message(), HasSubstr("(status code: 404"));
  EXPECT_THAT(Under("tmp/"), IsEmpty());

  fault_->set_fault(nullptr);
  ASSERT_TRUE(Put(keys[700], "700,").ok());
  fault_->clear();
  auto merged = store_->MergeChunks(bucket_, "cam/*", "merged", ".mp4");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_THAT((*merged)[0], ::testing::MatchesRegex("merged/[0-9a-f]{32}\\.mp4"));
  // The second pass orders the two temporary blobs by their digest names.
  const std::string first = Joined(1000), all = Joined(1500), second = all.substr(first.size());
  const std::string got = Get((*merged)[0]);
  EXPECT_TRUE(got == first + second || got == second + first) << got.substr(0, 100);
  // 1500 + 2 blocks copied, three commits: 1000 and 500 into the temporary
  // folder, then the two of them.
  int copies = 0, commits = 0;
  for (const auto& s : fault_->sent()) {
    copies += s.query.find("comp=block&") == 0;
    commits += s.query == "comp=blocklist";
  }
  EXPECT_EQ(copies, 1502);
  EXPECT_EQ(commits, 3);
  EXPECT_THAT(Under("tmp/"), IsEmpty());
  EXPECT_EQ(Under("cam/").size(), 1500u);  // the sources stay
}

TEST_F(AzblobAzurite, EightHundredChunksGiveOneBlobWithABlockPerPosition) {
  PutChunks(800);
  auto merged = store_->MergeChunks(bucket_, "cam/00/*", "out", "");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_TRUE(Get((*merged)[0]) == Joined(800));
  auto blocks = testing::AzurePeer(server_, "blocks " + bucket_ + " " + (*merged)[0]);
  if (!blocks) GTEST_SKIP() << "no JavaScript client";
  std::string want;
  for (size_t i = 0; i < 800; ++i) want += azblob::MergeBlockId(i) + "\n";
  EXPECT_EQ(*blocks, want);
  EXPECT_THAT(Under("tmp/"), IsEmpty());

  // An empty source folder: nothing, not even a temporary folder.
  fault_->clear();
  auto none = store_->MergeChunks(bucket_, "nothing/*", "out", "");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(fault_->sent().size(), 1u);  // the listing
}

// Azure refuses empty blocks (Azurite takes them): empty sources are left
// out of the block list, and a compound of only empty sources is one empty
// blob written with Put Blob.
TEST_F(AzblobAzurite, EmptySourcesTakeNoBlock) {
  for (const auto& [key, data] : std::vector<std::pair<std::string, std::string>>{
           {"mix/0", ""}, {"mix/1", "one,"}, {"mix/2", ""}, {"mix/3", "three"}, {"mix/4", ""}}) {
    ASSERT_TRUE(Put(key, data).ok());
  }
  ASSERT_TRUE(Put("void/0", "").ok());
  ASSERT_TRUE(Put("void/1", "").ok());
  fault_->clear();
  auto merged = store_->MergeChunks(bucket_, "mix/*", "out", "");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ(Get((*merged)[0]), "one,three");
  // Put Block From URL: "comp=block" (Put Block List is "comp=blocklist").
  // Counted by request, not by attempt: on a loaded machine a copy may be
  // sent again after a time-out.
  auto copies = [&] {
    std::set<std::string> sent;
    for (const auto& r : fault_->sent()) {
      if (r.query.find("comp=block") != std::string::npos &&
          r.query.find("comp=blocklist") == std::string::npos) {
        sent.insert(r.query);
      }
    }
    return sent.size();
  };
  EXPECT_EQ(copies(), 2u);
  if (auto blocks = testing::AzurePeer(server_, "blocks " + bucket_ + " " + (*merged)[0])) {
    EXPECT_EQ(*blocks, azblob::MergeBlockId(1) + "\n" + azblob::MergeBlockId(3) + "\n");
  }

  fault_->clear();
  auto empty = store_->MergeChunks(bucket_, "void/*", "out", "");
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(Get((*empty)[0]), "");
  for (const auto& r : fault_->sent()) {
    EXPECT_EQ(r.query.find("comp=block"), std::string::npos) << r.method << " " << r.path;
  }
}

TEST_F(AzblobAzurite, BusyAnswersToCopiesAndCommitsAreRetried) {
  PutChunks(3);
  // Every copy and commit is answered "busy" the first time it is sent and
  // passes when sent again. Copies run side by side, so the answer depends on
  // the request, never on the order the requests arrive in.
  std::mutex mu;
  std::set<std::string> refused;
  int busy = 0;
  fault_->set_fault([&](const http::Request& req) -> std::optional<testing::FakeReply> {
    const std::string q = req.QueryString();
    if (!req.headers.Has("x-ms-copy-source") && q != "comp=blocklist") return std::nullopt;
    const std::string id = req.method + " " + req.path + "?" + q + " " +
                           req.headers.Get("x-ms-copy-source").value_or("");
    std::lock_guard<std::mutex> lock(mu);
    if (refused.insert(id).second) {
      ++busy;
      testing::FakeReply r;
      r.status = 503;
      r.headers.Add("x-ms-error-code", "ServerBusy");
      return r;
    }
    return std::nullopt;
  });
  auto merged = store_->MergeChunks(bucket_, "cam/*", "m", ".mp4");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  EXPECT_EQ(Get((*merged)[0]), Joined(3));
  EXPECT_EQ(busy, 4);  // three copies and the commit, each refused once
}

TEST_F(AzblobAzurite, UploadsOfEverySizeReadBackByTheJavaScriptClient) {
  std::string big(9 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 13));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sizes/empty", ""}, {"sizes/small", "hello"}, {"sizes/big", big}};
  for (const auto& [key, data] : cases) {
    ASSERT_TRUE(Put(key, data).ok()) << key;
    EXPECT_TRUE(Get(key) == data) << key;
  }
  // A stream of unknown length (a pipe), larger than one block.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (size_t off = 0; off < big.size();) {
      ssize_t n = ::write(fds[1], big.data() + off, big.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  FileReadStream pipe(fds[0], -1);
  ChunkId piped;
  piped.BucketName = bucket_;
  piped.ChunkName = "sizes/piped";
  Status st = store_->UploadChunk(piped, pipe);
  writer.join();
  ASSERT_TRUE(st.ok()) << st.message();
  auto d = store_->DownloadChunk(bucket_, "sizes/piped");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->size, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(*ReadAll(*d->stream) == big);
  // Every request stated its length.
  for (const auto& s : fault_->sent()) EXPECT_GE(s.body_length, 0) << s.method << " " << s.path;

  // A stream that holds fewer bytes than its Size stores nothing.
  ChunkId shorter;
  shorter.BucketName = bucket_;
  shorter.ChunkName = "sizes/short";
  shorter.Size = 100;
  StringReadStream few("abc");
  EXPECT_FALSE(store_->UploadChunk(shorter, few).ok());
  EXPECT_FALSE(store_->DownloadChunk(bucket_, "sizes/short").ok());

  if (!testing::AzurePeer(server_, "sas - 2030-01-01T00:00:00Z")) {
    GTEST_SKIP() << "no JavaScript client";
  }
  for (const auto& [key, data] : cases) {
    EXPECT_EQ(testing::AzurePeer(server_, "sha256 " + bucket_ + " " + key), Sha(data)) << key;
  }
  EXPECT_EQ(testing::AzurePeer(server_, "sha256 " + bucket_ + " sizes/piped"), Sha(big));

  // What the JavaScript client writes is listed and read by the store.
  testing::TempDir dir;
  const std::string file = dir.path() + "/chunk";
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  const std::string key = "peer/01/240305/10/240305100009.mp4";
  ASSERT_TRUE(testing::AzurePeer(server_, "put " + bucket_ + " " + key + " " + file));
  Filter f;
  f.Objid = "peer";
  f.BucketName = bucket_;
  f.StreamNum = 1;
  f.TimeFrom = Time::FromUnix(kBase);
  f.TimeTo = Time::FromUnix(kBase + 60);
  auto listed = store_->ListChunks(f, 10);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  EXPECT_THAT(*listed, ElementsAre(key));
  EXPECT_TRUE(Get(key) == big);
}

TEST_F(AzblobAzurite, TheSasMatchesTheJavaScriptClientsAndAzuriteTakesIt) {
  auto key = auth::NewAzureSharedKey(server_.account, server_.key);
  ASSERT_TRUE(key.ok());
  auth::AccountSasValues v = auth::ReadBlobsSas(azblob::kApiVersion, Time::FromUnix(kBase));
  auto peer = testing::AzurePeer(server_, "sas - " + v.expiry);
  if (!peer) GTEST_SKIP() << "no JavaScript client";
  const auto ours = auth::AccountSasQuery(*key, v);
  EXPECT_THAT(*peer, HasSubstr("sig=" + http::UriEncode(ours.back().value) + "\n"));
}

TEST_F(AzblobAzurite, DeletionsWithABlobAlreadyGoneAndOneTheServiceRefuses) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) {
    ChunkId c;
    c.BucketName = bucket_;
    c.Objid = "cam";
    c.StreamNum = 3;
    c.Time = Time::FromUnix(kBase + 10 * i);
    c.Codec = "mp4";
    StringReadStream r("x");
    ASSERT_TRUE(store_->UploadChunk(c, r).ok());
    keys.push_back(CreateChunkPath(c));
  }
  // keys[3] is leased: its deletion is refused (412). keys[1] goes away
  // between the listing and its deletion.
  if (!testing::AzurePeer(server_, "lease " + bucket_ + " " + keys[3])) {
    GTEST_SKIP() << "no JavaScript client";
  }
  auto other = testing::MakeAzblob(server_);
  fault_->set_fault([&](const http::Request& req) -> std::optional<testing::FakeReply> {
    if (req.method == "DELETE" && req.path.ends_with(keys[1])) {
      std::vector<ChunkId> gone(1);
      gone[0].ChunkName = keys[1];
      EXPECT_TRUE(other->Rm(bucket_, gone).ok());
    }
    return std::nullopt;
  });
  Filter f;
  f.Objid = "cam";
  f.BucketName = bucket_;
  f.StreamNum = 3;
  f.TimeFrom = Time::FromUnix(kBase);
  f.TimeTo = Time::FromUnix(kBase + 3600);
  diag_.Take();
  auto deleted = store_->DeleteChunks(f);
  const std::string out = diag_.Take();
  ASSERT_TRUE(deleted.ok()) << deleted.status().message();
  EXPECT_THAT(*deleted, ElementsAre(keys[0], keys[1], keys[2], keys[4]));
  EXPECT_THAT(out, ::testing::MatchesRegex("error deleting object " + keys[3] +
                                           ": LeaseIdMissing: .*\\(status code: 412.*\\)\n"));
  EXPECT_TRUE(store_->DownloadChunk(bucket_, keys[3]).ok());

  // Rm names the blob that stays.
  std::vector<ChunkId> rm(1);
  rm[0].ChunkName = keys[3];
  Status st = store_->Rm(bucket_, rm);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("error deleting object " + keys[3]));
}

TEST_F(AzblobAzurite, ExistingContainersAndEveryContainerListed) {
  EXPECT_TRUE(store_->CreateBucket(bucket_, "p", 30).ok());
  auto names = store_->ListBuckets("someone-else");
  ASSERT_TRUE(names.ok()) << names.status().message();
  EXPECT_THAT(*names, ::testing::Contains(bucket_));
  Status bad = store_->CreateBucket("Bad_Name", "p", 1);
  EXPECT_THAT(bad.message(), ::testing::StartsWith("unable to create container: "));
}

TEST_F(AzblobAzurite, AWrongKeyFailsClearly) {
  StoreOptions o;
  o.transport = testing::AzuriteTransport(server_);
  http::RetryPolicy quick = azblob::DefaultAzblobRetryPolicy();
  quick.base_delay = std::chrono::milliseconds(10);
  o.retry = quick;
  auto env = testing::AzuriteEnv(server_);
  env["AZURE_STORAGE_ACCESS_KEY"] = auth::Base64("not the key");
  env["AZURE_STORAGE_ACCOUNT"] = server_.account;
  auto wrong = newAzblobImpl(testing::MapEnv(env), o);
  ASSERT_TRUE(wrong.ok());
  auto d = (*wrong)->DownloadChunk(bucket_, "any");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().http_status(), 403);
  EXPECT_EQ(d.status().store_code(), "AuthorizationFailure");
  EXPECT_EQ(d.status().message().find("not the key"), std::string::npos);
  auto listed = (*wrong)->ListBuckets("p");
  ASSERT_FALSE(listed.ok());
  EXPECT_THAT(listed.status().message(), ::testing::StartsWith("list containers: "));
}

}  // namespace
}  // namespace vesk
