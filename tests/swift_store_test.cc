// SWIFTImpl on the one-node Swift cluster: life spans as Swift applies
// them, a merge in two passes, paging, the ways of authenticating (v1, a
// given token, Keystone v2 and v3 from a small identity server of this test
// whose catalog points at the cluster), and objects shared with plain HTTP
// clients (curl) and veskcli. Outages are cases of the conformance suite.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/map_env.h"
#include "testing/merge_data.h"
#include "testing/moto.h"
#include "testing/process.h"
#include "testing/store_io.h"
#include "testing/swift_fixture.h"
#include "testing/temp_dir.h"
#include "vesk/chunk/keys.h"

namespace vesk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;
using swift::SwiftPath;

// Chunk times count up from here. The merge test steps by 2 s, so its 2500 chunks reach kBase +
// 4998 (11:23:18) and cross an hour. The veskcli test steps by 60 s, so its three chunks lie well
// inside the hour it lists.
constexpr int64_t kBase = 1709632800;  // 2024-03-05T10:00:00Z

// Gives each test two independent ways to the same cluster: store_ is the code under test,
// account_ is a login of its own for curl. What one side writes can so be checked from the other.
// The bucket name is unique, so tests do not see each other's objects.
class SwiftStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto server = SwiftTestServer();
    // The skip, like a failed ASSERT below, returns from SetUp, and gtest then leaves out the test
    // body. The tests can therefore use server_, store_ and account_ without checking them.
    if (!server) GTEST_SKIP() << "VESK_TEST_SWIFT_AUTH is not set: start scripts/servers/swift.sh";
    server_ = *server;
    store_ = NewSwiftStore(SwiftEnv(server_));
    ASSERT_NE(store_, nullptr);
    bucket_ = UniqueBucket("swift-store");
    // The life span is in days. It must not be 0 here, because the merge test expects X-Delete-At
    // on the object it makes in this bucket.
    ASSERT_TRUE(store_->CreateBucket(bucket_, "p", 1).ok());
    auto account = SwiftLogin(server_);
    ASSERT_TRUE(account.has_value());
    account_ = *account;
  }

  Status Put(Iface& store, const std::string& bucket, const std::string& key,
             const std::string& data) {
    return PutKey(store, bucket, key, data);
  }
  // Uploads keys with 16 threads at once.
  void PutMany(const std::vector<std::string>& keys, const std::function<std::string(int)>& data) {
    // The assertion returns from PutMany only: after a failed upload the calling test is marked as
    // failed but goes on. The callers' data functions depend on nothing but the index, so the
    // order of the uploads does not matter.
    ASSERT_EQ(PutKeys(
                  *store_, bucket_, keys, [&](size_t i) { return data(static_cast<int>(i)); }, 16),
              0);
  }
  // Folds a failure into the returned text, whether the download fails to open or breaks off while
  // it is read. One EXPECT_EQ can thus compare either the content or the exact error. It reads
  // from bucket_ whichever store is passed.
  std::string Get(Iface& store, const std::string& key) {
    Result<Download> d = store.DownloadChunk(bucket_, key);
    if (!d.ok()) return "error: " + d.status().message();
    Result<std::string> bytes = ReadAll(*d->stream);
    return bytes.ok() ? *bytes : "error: " + bytes.status().message();
  }
  // The object's headers as Swift gives them to a plain HEAD.
  std::string Head(const std::string& bucket, const std::string& key) {
    return SwiftCurl(account_, {"-I", "{}" + SwiftPath(bucket, key)}).value_or("HEAD failed");
  }

  SwiftServer server_;
  SwiftAccount account_;
  std::unique_ptr<SWIFTImpl> store_;
  std::string bucket_;
};

// Follows the life span through three containers. Seven days are kept on the container as 7 *
// 86400 = 604800 seconds and turn into an absolute X-Delete-At on each uploaded object; 0 gives
// objects without that header; a container without the metadata refuses the upload.
TEST_F(SwiftStoreTest, LifeSpansBecomeObjectExpiryAndZeroKeepsObjects) {
  const std::string week = UniqueBucket("swift-week");
  const std::string keep = UniqueBucket("swift-keep");
  ASSERT_TRUE(store_->CreateBucket(week, "p", 7).ok());
  ASSERT_TRUE(store_->CreateBucket(keep, "p", 0).ok());
  EXPECT_THAT(SwiftCurl(account_, {"-I", "{}/" + week}).value_or(""),
              HasSubstr("X-Container-Meta-Lifecycle: 604800"));

  ASSERT_TRUE(Put(*store_, week, "a/1.mp4", "w").ok());
  ASSERT_TRUE(Put(*store_, keep, "a/1.mp4", "k").ok());
  // Taken after the uploads, so the expected time may be slightly later than the one the store
  // worked out. The 60 s on either side absorb that and small clock differences.
  const int64_t now = Time::Now().sec;
  const std::string head = Head(week, "a/1.mp4");
  const size_t at = head.find("X-Delete-At: ");
  ASSERT_NE(at, std::string::npos) << head;
  // 13 is the length of "X-Delete-At: "; atoll stops by itself at the end of the header line.
  const int64_t delete_at = std::atoll(head.c_str() + at + 13);
  EXPECT_GE(delete_at, now + 604800 - 60);
  EXPECT_LE(delete_at, now + 604800 + 60);
  EXPECT_THAT(Head(keep, "a/1.mp4"), ::testing::Not(HasSubstr("X-Delete-At")));

  // A container made by hand without the metadata takes no upload.
  const std::string bare = UniqueBucket("swift-bare");
  ASSERT_TRUE(SwiftCurl(account_, {"-X", "PUT", "{}/" + bare}).has_value());
  Status st = Put(*store_, bare, "a/1.mp4", "x");
  EXPECT_EQ(st.message(), "There is no 'X-Container-Meta-Lifecycle' header for bucket " + bare);
  // An empty body means the container exists and holds nothing, so the refused upload left no
  // object behind. The fallback text keeps a failed request from looking like an empty listing.
  EXPECT_EQ(SwiftCurl(account_, {"{}/" + bare}).value_or("listing failed"), "");
}

TEST_F(SwiftStoreTest, MergeOf2500ChunksInTwoPasses) {
  std::vector<std::string> keys;
  std::string want;
  for (int i = 0; i < 2500; ++i) {
    ChunkId c;
    c.Objid = "cam";
    c.StreamNum = 1;
    // Keys spell the time, so increasing times make the name order equal to the order in which
    // want is put together.
    c.Time = Time::FromUnix(kBase + 2 * i);
    c.Codec = "mp4";
    keys.push_back(CreateChunkPath(c));
    // Length and letter both change from chunk to chunk, so a lost chunk or two swapped neighbours
    // alter the result. Chunk 30, for example, is 16 + 2 = 18 bytes of 'e'. The upload below must
    // use the same formula.
    want += Bytes(16 + i % 7, static_cast<char>('a' + i % 26));
  }
  PutMany(keys, [](int i) { return Bytes(16 + i % 7, static_cast<char>('a' + i % 26)); });

  Result<Names> merged = store_->MergeChunks(bucket_, "cam/*", "merged", ".mp4");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_TRUE(merged->front().starts_with("merged/"));
  EXPECT_EQ(Get(*store_, merged->front()), want);

  // Only the sources and the compound object are left: no temporary
  // folder, no manifest.
  Result<Names> all = store_->ListObjects(bucket_, "*", 0, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), keys.size() + 1);
  Result<Names> rest = store_->ListObjects(bucket_, "merged/*", 0, 0);
  ASSERT_TRUE(rest.ok());
  EXPECT_THAT(*rest, ElementsAre(merged->front()));
  // The compound object is a plain object that expires like the chunks.
  const std::string head = Head(bucket_, merged->front());
  EXPECT_THAT(head, HasSubstr("X-Delete-At"));
  EXPECT_THAT(head, HasSubstr("X-Object-Meta-Tx: 1"));
  // Swift sends this header for a manifest that refers to segments. Without it the object holds
  // its own bytes and does not depend on the sources, which expire on their own.
  EXPECT_THAT(head, ::testing::Not(HasSubstr("X-Static-Large-Object")));
}

TEST_F(SwiftStoreTest, ListingsPageThroughEveryName) {
  std::vector<std::string> keys;
  for (int i = 0; i < 25; ++i) keys.push_back(fmt::format("page/{:03}", i));
  PutMany(keys, [](int) { return "p"; });
  // A client of its own, because the page size is set in this call: 25 names at 7 a page come as
  // 7, 7, 7 and 4. Comparing with keys, which are zero-padded and so already in name order, shows
  // that no name is lost or repeated where pages meet.
  swift::SwiftClient client(*swift::SwiftConfigFromEnv(MapEnv(SwiftEnv(server_))),
                            http::DefaultTransport(), QuickSwiftRetries());
  std::vector<std::string> seen;
  ASSERT_TRUE(client
                  .ListObjects(
                      bucket_, "page/",
                      [&](const ObjectInfo& o) {
                        seen.push_back(o.key);
                        return Visit::kContinue;
                      },
                      /*limit=*/7)
                  .ok());
  EXPECT_EQ(seen, keys);

  // ListBuckets pages through the account 100 names at a time.
  const std::string project = UniqueBucket("pager");
  std::vector<std::string> buckets;
  // One more than a page of 100, so the last name is found only if a second page is asked for.
  for (int i = 0; i < 101; ++i) buckets.push_back(fmt::format("{}-oska-{:03}", project, i));
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The atomic increment gives each index to exactly one thread. A thread ends when it draws
      // an index past the end, so next finishes at 101 + 8 = 109.
      for (size_t i; (i = next++) < buckets.size();) {
        EXPECT_TRUE(store_->CreateBucket(buckets[i], project, 1).ok());
      }
    });
  }
  // No fatal assertion may come between starting the threads and this join: returning early would
  // destroy joinable threads, which terminates the program.
  for (auto& t : threads) t.join();
  // Same project, but a name without the "-oska-" part: the listing is expected to leave it out.
  ASSERT_TRUE(store_->CreateBucket(project + "-other", project, 1).ok());
  Result<Names> listed = store_->ListBuckets(project);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  EXPECT_EQ(*listed, buckets);
}

// A Keystone stand-in: v2.0 and v3 password logins for user "demo" that
// hand out the cluster's tempauth token and a catalog pointing at the
// cluster (and at places the store must not pick).
class IdentityServer {
 public:
  // Handlers run on the server's own threads and reach the members through this, hence the atomic
  // counters and the lock around token_.
  explicit IdentityServer(SwiftAccount account) : account_(std::move(account)) {
    server_.Post("/v3/auth/tokens", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the credentials are checked, so refused logins count too.
      ++v3_;
      // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
      // object and ends in a 401.
      json body = json::parse(req.body, nullptr, false);
      const json user = body.is_object() ? body["auth"]["identity"]["password"]["user"] : json();
      if (!user.is_object() || user.value("name", "") != "demo" ||
          user.value("password", "") != "secret" ||
          body["auth"]["scope"]["project"].value("name", "") != "demo-project") {
        res.status = 401;
        return;
      }
      json endpoints = json::array();
      // The only endpoint that leads to the cluster. Each of the next two differs from it in one
      // property, the interface or the region, so a store that ignores either one can end up at
      // the wrong address.
      endpoints.push_back({{"interface", "public"}, {"region", "RegionOne"}, {"url", url()}});
      endpoints.push_back(
          {{"interface", "internal"}, {"region", "RegionOne"}, {"url", "http://127.0.0.1:9/v1"}});
      endpoints.push_back(
          {{"interface", "public"}, {"region", "RegionTwo"}, {"url", "http://127.0.0.1:9/v1"}});
      json doc = {{"token", {{"catalog", {{{"type", "object-store"}, {"endpoints", endpoints}}}}}}};
      res.status = 201;
      // Version 3 hands out the token in this header; version 2 below puts it in the body as
      // access.token.id.
      res.set_header("X-Subject-Token", token());
      res.set_content(doc.dump(), "application/json");
    });
    server_.Post("/v2.0/tokens", [this](const httplib::Request& req, httplib::Response& res) {
      ++v2_;
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() ||
          body["auth"]["passwordCredentials"].value("password", "") != "secret") {
        res.status = 401;
        return;
      }
      json endpoint = {
          {"region", "RegionOne"}, {"publicURL", url()}, {"internalURL", "http://127.0.0.1:9"}};
      json doc = {{"access",
                   {{"token", {{"id", token()}}},
                    {"serviceCatalog",
                     {{{"type", "object-store"}, {"endpoints", json::array({endpoint})}}}}}}};
      res.set_content(doc.dump(), "application/json");
    });
    // Binding before the thread starts makes the port known to address(). The wait below lets the
    // constructor return only once the server runs, so that stop() cannot come before the loop has
    // begun.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~IdentityServer() {
    // Stopping makes listen_after_bind return, which lets the join finish. Both must happen before
    // the members that the handlers use are destroyed.
    server_.stop();
    thread_.join();
  }

  std::string address(const std::string& version) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + version;
  }
  // What the next logins hand out instead of the cluster's token.
  void set_token(std::string t) {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = std::move(t);
  }
  int v2() const { return v2_; }
  int v3() const { return v3_; }

 private:
  std::string url() const { return account_.storage_url; }
  std::string token() {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty token_ means that set_token has not replaced the cluster's token.
    return token_.empty() ? account_.token : token_;
  }

  // Const, so the handlers read it without the lock.
  const SwiftAccount account_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string token_;
  std::atomic<int> v2_{0}, v3_{0};
};

TEST_F(SwiftStoreTest, EveryWayOfAuthenticatingReachesTheAccount) {
  // Written through the fixture's v1 login. Reading the same text back in each case below shows
  // that the way of authenticating leads to the same account.
  ASSERT_TRUE(Put(*store_, bucket_, "auth/x.bin", "through v1").ok());
  IdentityServer identity(account_);
  using Env = std::map<std::string, std::string>;
  const Env v3 = {{"OS_AUTH_URL", identity.address("v3")},
                  {"OS_USERNAME", "demo"},
                  {"OS_PASSWORD", "secret"},
                  {"OS_USER_DOMAIN_NAME", "Default"},
                  {"OS_PROJECT_NAME", "demo-project"},
                  {"OS_REGION_NAME", "RegionOne"}};
  struct Case {
    const char* what;
    Env env;
  };
  const std::vector<Case> cases = {
      {"pre-authenticated",
       {{"OS_STORAGE_URL", account_.storage_url}, {"OS_AUTH_TOKEN", account_.token}}},
      {"v1 through OS_AUTH_URL",
       {{"OS_AUTH_URL", server_.auth},
        {"ST_AUTH_VERSION", "1"},
        {"OS_USERNAME", server_.user},
        {"OS_PASSWORD", server_.key}}},
      {"keystone v2",
       {{"OS_AUTH_URL", identity.address("v2.0")},
        {"OS_USERNAME", "demo"},
        {"OS_PASSWORD", "secret"},
        {"OS_TENANT_NAME", "demo-project"}}},
      {"keystone v3", v3},
  };
  for (const Case& c : cases) {
    auto store = NewSwiftStore(c.env);
    ASSERT_NE(store, nullptr) << c.what;
    EXPECT_EQ(Get(*store, "auth/x.bin"), "through v1") << c.what;
  }
  // One login for each Keystone store; the first two cases never come here. The later checks build
  // on these counts.
  EXPECT_EQ(identity.v2(), 1);
  EXPECT_EQ(identity.v3(), 1);

  // An expired token is renewed once through the credentials...
  Env expired = v3;
  expired["OS_STORAGE_URL"] = account_.storage_url;
  // With a storage URL and a token given, the store starts without a login. The cluster refuses
  // the token, the store logs in once (v3 goes from 1 to 2) and the read succeeds with the new
  // token.
  expired["OS_AUTH_TOKEN"] = "AUTH_tk-expired";
  auto renewing = NewSwiftStore(expired);
  EXPECT_EQ(Get(*renewing, "auth/x.bin"), "through v1");
  EXPECT_EQ(identity.v3(), 2);
  // ...and a renewed token that is refused too ends the request.
  identity.set_token("AUTH_tk-refused");
  // A new store, so that it starts from the expired token again. Its one login brings a token that
  // the cluster refuses as well, and the count of 3 shows that it does not try another.
  auto refused = NewSwiftStore(expired);
  const std::string denied = Get(*refused, "auth/x.bin");
  EXPECT_THAT(denied, HasSubstr("Authorization Failed"));
  EXPECT_THAT(denied, HasSubstr("(status code: 401)"));
  EXPECT_EQ(identity.v3(), 3);

  Env wrong = v3;
  wrong["OS_PASSWORD"] = "wrong";
  // A refused login reads differently from a refused token above: the error names the
  // authentication, not the request.
  EXPECT_EQ(Get(*NewSwiftStore(wrong), "auth/x.bin"),
            "error: Swift authentication failed: Unauthorized (status code: 401)");
}

TEST_F(SwiftStoreTest, AWrongKeyFailsClearly) {
  auto env = SwiftEnv(server_);
  env["ST_KEY"] = "wrong";
  // The login failure arrives as the status of the call that needed the account.
  Result<Names> denied = NewSwiftStore(env)->ListBuckets("p");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.status().message(),
            "Swift authentication failed: Unauthorized (status code: 401)");
}

TEST_F(SwiftStoreTest, ObjectsAreSharedWithPlainHttpAndVeskcli) {
  // Written by the store, read by curl.
  std::string data(300000, '\0');
  // Covers every byte value, zero included; i / 97 shifts the pattern so that it does not simply
  // repeat every 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 97);
  ASSERT_TRUE(Put(*store_, bucket_, "shared/by-vesk.bin", data).ok());
  EXPECT_EQ(SwiftCurl(account_, {"{}" + SwiftPath(bucket_, "shared/by-vesk.bin")}), data);

  // Chunks put by curl, listed and fetched by veskcli.
  TempDir dir;
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    ChunkId c;
    c.Objid = "cam77";
    c.StreamNum = 0;
    c.Time = Time::FromUnix(kBase + 60 * i);
    c.Codec = "mp4";
    keys.push_back(CreateChunkPath(c));
    // The same local file is overwritten in each round, so each upload has to finish before the
    // next write.
    WriteFile(dir.Sub("src"), "chunk " + std::to_string(i));
    ASSERT_TRUE(SwiftCurl(account_, {"-T", dir.Sub("src"), "{}" + SwiftPath(bucket_, keys.back())})
                    .has_value());
  }
  ProcessOptions o;
  o.argv = {VESK_BINARY_DIR "/apps/veskcli/veskcli",
            "cmd=list",
            "objid=cam77",
            "streams=0",
            "bucket=" + bucket_,
            "utc_from=" + std::to_string(kBase),
            "utc_to=" + std::to_string(kBase + 3600)};
  // The child process gets the cluster's settings through its environment. The get below replaces
  // only argv and keeps them.
  for (const auto& [k, v] : SwiftEnv(server_)) o.env[k] = v;
  ProcessResult list = RunProcess(o);
  ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
  // Compares the whole output, so the order by time and the closing newline count as well.
  EXPECT_EQ(list.out, "{\"error\":\"\",\"chunks\":[\"" + keys[0] + "\",\"" + keys[1] + "\",\"" +
                          keys[2] + "\"]}\n");

  // Fetches the middle chunk, whose content differs from that of the first and the last.
  o.argv = {VESK_BINARY_DIR "/apps/veskcli/veskcli", "cmd=get", "bucket=" + bucket_,
            "file_from=" + keys[1], "file_to=" + dir.Sub("got")};
  ProcessResult get = RunProcess(o);
  ASSERT_EQ(get.exit_code, 0) << get.out << get.err;
  EXPECT_EQ(ReadFile(dir.Sub("got")), "chunk 1");
}

}  // namespace
}  // namespace vesk::testing
