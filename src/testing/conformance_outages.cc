// Conformance cases of a server that is gone (refuses connections) and of
// one that hangs (accepts, never answers): every call fails as unavailable,
// naming where it went, within the transport's limits and a few quick
// retries, and a store works again once its server answers.

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "testing/conformance.h"
#include "testing/raw_server.h"
#include "testing/store_io.h"
#include "testing/tcp_proxy.h"

namespace vesk::testing {
namespace {

using ::testing::HasSubstr;

// Short limits, so that a test of several outages stays quick.
constexpr std::chrono::milliseconds kLimit{500};
// What a call may take at most: its limits, the retries of its policy and
// their waits, on a loaded machine; far below what a hang would take.
constexpr std::chrono::seconds kBound{20};

struct Call {
  const char* what;
  std::function<Status(Iface&)> run;
};

}  // namespace

bool ConformanceOutagesLinked() { return true; }

std::string AuthorityOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return url.substr(start, url.find('/', start) - start);
}

std::string WithAuthority(const std::string& url, const std::string& authority) {
  const std::string old = AuthorityOf(url);
  const size_t at = url.find(old);
  return url.substr(0, at) + authority + url.substr(at + old.size());
}

namespace {

// A store of the target reaching its server at authority, with short
// limits.
std::unique_ptr<Iface> StoreAt(const ConformanceTarget& t, const std::string& authority) {
  http::TransportOptions o;
  o.connect_timeout = kLimit;
  o.stall_timeout = kLimit;
  o.ca_file = t.ca_file;
  return t.make_at(authority, http::NewCurlTransport(o));
}

// One call of every operation that reaches the server.
std::vector<Call> Calls(const std::string& bucket, const std::string& project, const Filter& f,
                        bool merges) {
  std::vector<Call> calls = {
      {"create bucket", [=](Iface& s) { return s.CreateBucket(bucket, project, 1); }},
      {"list buckets", [=](Iface& s) { return s.ListBuckets(project).status(); }},
      {"upload", [=](Iface& s) { return PutKey(s, bucket, "outage/b.bin", "def"); }},
      {"download", [=](Iface& s) { return s.DownloadChunk(bucket, "outage/a.bin").status(); }},
      {"list chunks", [=](Iface& s) { return s.ListChunks(f, 100).status(); }},
      {"delete chunks", [=](Iface& s) { return s.DeleteChunks(f).status(); }},
      {"list objects", [=](Iface& s) { return s.ListObjects(bucket, "outage/*", 0, 0).status(); }},
      {"rm",
       [=](Iface& s) {
         std::vector<ChunkId> rm(1);
         rm[0].ChunkName = "outage/a.bin";
         return s.Rm(bucket, rm);
       }},
      {"rmrf", [=](Iface& s) { return s.Rmrf(bucket, "outage"); }},
  };
  if (merges) {
    calls.push_back({"merge", [=](Iface& s) {
                       return s.MergeChunks(bucket, "outage/*", "m", ".bin").status();
                     }});
  }
  return calls;
}

// Runs every call on store at once; each must fail as unavailable, soon,
// with a message that names `authority`.
void ExpectEveryCallFails(const std::vector<Call>& calls, Iface& store,
                          const std::string& authority, const std::string& how) {
  std::vector<std::thread> threads;
  for (const Call& c : calls) {
    threads.emplace_back([&] {
      SCOPED_TRACE(fmt::format("{} ({})", c.what, how));
      const auto start = std::chrono::steady_clock::now();
      const Status st = c.run(store);
      EXPECT_EQ(st.code(), StatusCode::kUnavailable) << st.message();
      EXPECT_THAT(st.message(), HasSubstr(authority));
      EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace

TEST_P(IfaceConformance, AServerThatRefusesConnectionsFailsEveryCallSoon) {
  if (!target().make_at) GTEST_SKIP() << target().name << " needs no server";
  int closed_port;
  {
    RawServer probe([](int, const std::atomic<bool>&) {});
    closed_port = probe.port();
  }
  const std::string authority = "127.0.0.1:" + std::to_string(closed_port);
  std::unique_ptr<Iface> gone = StoreAt(target(), authority);
  ASSERT_NE(gone, nullptr);
  const auto calls =
      Calls(bucket_, target().project, StreamFilter("cam", 1, kBase, kBase + 3600), caps().merges);
  ExpectEveryCallFails(calls, *gone, authority, "connection refused");
}

// A store that was working (connections open, a Swift token held) and one
// made after the server fell silent; then a server that stops.
TEST_P(IfaceConformance, AServerThatNeverAnswersFailsEveryCallSoonAndRecovers) {
  if (!target().make_at) GTEST_SKIP() << target().name << " needs no server";
  const std::string server = target().server_authority;
  const size_t colon = server.rfind(':');
  TcpProxy proxy(server.substr(0, colon), std::stoi(server.substr(colon + 1)));
  const std::string authority = "127.0.0.1:" + std::to_string(proxy.port());
  std::unique_ptr<Iface> warm = StoreAt(target(), authority);
  ASSERT_NE(warm, nullptr);
  ASSERT_TRUE(PutKey(*warm, bucket_, "outage/a.bin", "abc").ok());
  ASSERT_EQ(GetKey(*warm, bucket_, "outage/a.bin"), "abc");

  proxy.Silence();
  std::unique_ptr<Iface> cold = StoreAt(target(), authority);
  ASSERT_NE(cold, nullptr);
  const auto calls =
      Calls(bucket_, target().project, StreamFilter("cam", 1, kBase, kBase + 3600), caps().merges);
  ExpectEveryCallFails(calls, *warm, authority, "silent, warm store");
  ExpectEveryCallFails(calls, *cold, authority, "silent, new store");

  proxy.Restore();
  EXPECT_EQ(GetKey(*warm, bucket_, "outage/a.bin"), "abc");
  EXPECT_EQ(GetKey(*cold, bucket_, "outage/a.bin"), "abc");

  // Then the server stops: its connections end, new ones end at once.
  proxy.Cut();
  ExpectEveryCallFails(calls, *warm, authority, "stopped");
}

}  // namespace vesk::testing
