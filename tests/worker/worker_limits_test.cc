// The vesk-worker program against clients that try to take more than their
// share: a small body that inflates into a huge document, and a crowd of
// idle connections in front of the orchestrator's probes. Measured on the
// real process (its peak resident size from /proc).
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include "testing/loopback.h"
#include "testing/sanitizer.h"
#include "worker_fixture.h"

namespace vesk::worker::testing {
namespace {

using vesk::testing::Child;

// VmHWM of a process: its peak resident set size.
size_t PeakRss(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// `unit` repeated to fill `size` bytes, between `open` and `close`, gzip
// compressed as it is made.
std::string GzipRepeated(std::string_view open, std::string_view unit, std::string_view close,
                         size_t size) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  char buf[1 << 16];
  auto put = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  };
  put(open, Z_NO_FLUSH);
  std::string block;
  for (size_t i = 0; i < (1 << 16) / unit.size(); ++i) block += unit;
  size_t left = size - open.size() - close.size();
  while (left > 0) {
    const size_t n = std::min(left, block.size() - block.size() % unit.size());
    put(std::string_view(block).substr(0, n), Z_NO_FLUSH);
    left -= n;
    if (left < unit.size()) break;
  }
  put(close, Z_FINISH);
  deflateEnd(&z);
  return out;
}

class WorkerLimitsTest : public WorkerTest {
 protected:
  void StartWorker() {
    port_ = FreePort();
    child_ = std::make_unique<Child>(ProgramOptions(port_));
    std::optional<std::string> line;
    while ((line = child_->ReadLine()) && line->find("service started") == std::string::npos) {
    }
    ASSERT_TRUE(line) << child_->Stderr();
    // Its log goes on; a full pipe would stop it.
    drain_ = std::thread([this] {
      while (child_->ReadLine(std::chrono::milliseconds(120000))) {
      }
    });
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/livez");
    for (int i = 0; i < 100 && !r; ++i) {
      std::this_thread::sleep_for(20ms);
      r = c.Get("/livez");
    }
    ASSERT_TRUE(r);
  }
  void TearDown() override {
    if (child_) {
      ::kill(child_->pid(), SIGTERM);
      child_->Wait();
    }
    if (drain_.joinable()) drain_.join();
    child_.reset();
    WorkerTest::TearDown();
  }

  std::unique_ptr<Child> child_;
  std::thread drain_;
  int port_ = 0;
};

TEST_F(WorkerLimitsTest, NoBodyWithin32MiBCostsMoreThanAFewHundredMiB) {
  StartWorker();
  constexpr size_t kInflated = (32 << 20) - 64;
  const struct {
    const char* name;
    const char* path;
    std::string gzip;
    int status;
  } cases[] = {
      // 11 million empty jobs.
      {"empty jobs", "/vesk-worker/job", GzipRepeated("[{}", ",{}", "]", kInflated), 413},
      {"empty deletions", "/vesk-worker/job/delete", GzipRepeated("[{}", ",{}", "]", kInflated),
       413},
      // 100000 jobs, each failing validation: the text names the first.
      {"invalid jobs", "/vesk-worker/job",
       GzipRepeated("[{\"objid\":\"a\"}", ",{\"objid\":\"a\"}", "]", 1400000), 400},
      // The same as one document on the routes that take one.
      {"empty objects", "/vesk-worker/purge", GzipRepeated("[{}", ",{}", "]", kInflated), 413},
      {"empty arrays", "/vesk-worker/statSpace", GzipRepeated("[[]", ",[]", "]", kInflated), 413},
      {"numbers", "/vesk-worker/createPool", GzipRepeated("[0", ",0", "]", kInflated), 413},
      {"one key many times", "/vesk-worker/purge",
       GzipRepeated("{\"a\":0", ",\"a\":0", "}", kInflated), 413},
      {"many keys", "/vesk-worker/reportBandwidth",
       GzipRepeated("{\"time\":1,\"stat\":[{\"a\":0", ",\"ab\":0", "}]}", kInflated), 413},
      {"deep nesting", "/vesk-worker/purge", GzipRepeated("[", "[", "", kInflated), 400},
      // A token the reader would hold twice and quote whole in its failure.
      {"one long bad string", "/vesk-worker/statSpace",
       GzipRepeated("{\"objids\":[\"", "a", "\x01\"]}", kInflated), 413},
      {"one long number", "/vesk-worker/createPool",
       GzipRepeated("{\"ttlHrs\":1", "1", "}", kInflated), 413},
      {"one long string in a job", "/vesk-worker/job",
       GzipRepeated("[{\"objid\":\"", "a", "\"}]", kInflated), 413},
      {"blanks", "/vesk-worker/purge", GzipRepeated("{", " ", "}", kInflated), 400},
  };
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  c.set_write_timeout(60, 0);
  const size_t before = PeakRss(child_->pid());
  ASSERT_GT(before, 0u);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_LT(tc.gzip.size(), size_t{1} << 20);
    auto r = c.Post(tc.path, {{"Content-Encoding", "gzip"}}, tc.gzip, "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, tc.status) << r->body.substr(0, 300);
    EXPECT_LT(r->body.size(), size_t{1} << 20);
    Result<Json> body = ParseJson(r->body);
    ASSERT_TRUE(body.ok()) << r->body.substr(0, 300);
    if (tc.status == 413) {
      EXPECT_EQ((*body)["code"], 413) << r->body.substr(0, 300);
    }
  }
  const size_t after = PeakRss(child_->pid());
  std::printf("vesk-worker peak RSS: %zu MiB before, %zu MiB after\n", before >> 20, after >> 20);
  if (vesk::testing::kMemoryBoundsApply) {
    EXPECT_LT(after - before, size_t{256} << 20);
  }
}

TEST_F(WorkerLimitsTest, ProbesAnswerPast1030IdleConnections) {
  // Both ends of every connection live in this process.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, 2000u) << "the hard limit on descriptors is too low for this test";
  StartWorker();
  std::vector<int> idle;
  for (int i = 0; i < 1030; ++i) {
    const int fd = vesk::testing::ConnectLoopback(port_);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  for (const char* path : {"/livez", "/readyz", "/metrics"}) {
    SCOPED_TRACE(path);
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    auto r = c.Get(path);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << r->body;
  }
  // This address holds its share of the connections: its other requests wait.
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/vesk-worker/listBuckets");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace vesk::worker::testing
