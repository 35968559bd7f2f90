// The Swift benchmarks' program (run by bench/swift_list.sh and
// bench/swift_merge.sh against the one-node cluster on loopback), with the
// store's settings (ST_AUTH, ST_USER, ST_KEY, ...) from the environment:
//
//   bench_swift_bench BUCKET fill-stream N
//       N chunks of stream 1 of object "cam", evenly over 2024-03-01..10
//   bench_swift_bench BUCKET list
//       ListChunks over those ten days: the names to standard output;
//       names, listing requests, seconds to standard error
//   bench_swift_bench BUCKET fill-small N BYTES
//       N objects small/NNNNN of BYTES bytes each
//   bench_swift_bench BUCKET merge
//       MergeChunks of small/*: the compound names to standard output;
//       seconds and the bytes through the program to standard error
//
// Results go to standard error as "key=value" words.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "s3_counting.h"
#include "vesk/backends/swift/swift_impl.h"
#include "vesk/base/init.h"
#include "vesk/chunk/keys.h"

using namespace vesk;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr int64_t kFrom = 1709251200;  // 2024-03-01T00:00:00Z
constexpr int64_t kDays = 10;

int Fail(const Status& s) {
  std::fprintf(stderr, "bench_swift_bench: %s\n", s.message().c_str());
  return 1;
}

// Puts n objects named by key(i), 16 at a time.
Status Fill(Iface& store, const std::string& bucket, int n,
            const std::function<std::string(int)>& key, const std::string& data) {
  std::atomic<int> next{0};
  std::mutex mu;
  Status failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        ChunkId c;
        c.BucketName = bucket;
        c.ChunkName = key(i);
        StringReadStream r(data);
        Status s = store.UploadChunk(c, r);
        if (!s.ok()) {
          std::lock_guard<std::mutex> lock(mu);
          failure = s;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return failure;
}

// Requests of one kind prefix ("GET ?format" for listings).
int Requests(const bench::CountingTransport& t, const std::string& kind) {
  int n = 0;
  for (const auto& [k, count] : t.requests()) {
    if (k.starts_with(kind)) n += count;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  LibraryInit();
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BUCKET fill-stream N | list | fill-small N BYTES | merge\n",
                 argv[0]);
    return 2;
  }
  const std::string bucket = argv[1], cmd = argv[2];
  auto counting = std::make_shared<bench::CountingTransport>(http::DefaultTransport());
  StoreOptions opts;
  opts.transport = counting;
  auto made = newSWIFTImpl(ProcessEnv(), opts);
  if (!made.ok()) return Fail(made.status());
  SWIFTImpl& store = **made;

  if (cmd == "fill-stream" && argc == 4) {
    const int n = std::atoi(argv[3]);
    if (Status s = store.CreateBucket(bucket, "", 1); !s.ok()) return Fail(s);
    const double step = static_cast<double>(kDays * 86400) / n;
    Status s = Fill(
        store, bucket, n,
        [&](int i) {
          ChunkId c;
          c.Objid = "cam";
          c.StreamNum = 1;
          c.Time = Time::FromUnix(kFrom + static_cast<int64_t>(i * step));
          c.Codec = "mp4";
          return CreateChunkPath(c);
        },
        "chunk");
    return s.ok() ? 0 : Fail(s);
  }
  if (cmd == "list") {
    Filter f;
    f.Objid = "cam";
    f.BucketName = bucket;
    f.StreamNum = 1;
    f.TimeFrom = Time::FromUnix(kFrom);
    f.TimeTo = Time::FromUnix(kFrom + kDays * 86400 - 1);
    // Authenticated (and connected) first: the figures are the listing's.
    if (auto warm = store.ListBuckets("bench-warm-up"); !warm.ok()) return Fail(warm.status());
    const int before = Requests(*counting, "GET ?format");
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    Result<Names> names = store.ListChunks(f, 32000);
    const double secs = Seconds(start);
    const double cpu = CpuSeconds() - cpu0;
    if (!names.ok()) return Fail(names.status());
    for (const auto& n : *names) std::printf("%s\n", n.c_str());
    std::fprintf(stderr, "names=%zu requests=%d seconds=%.3f cpu=%.3f\n", names->size(),
                 Requests(*counting, "GET ?format") - before, secs, cpu);
    return 0;
  }
  if (cmd == "fill-small" && argc == 5) {
    const int n = std::atoi(argv[3]);
    const std::string data(static_cast<size_t>(std::atol(argv[4])), 'v');
    if (Status s = store.CreateBucket(bucket, "", 1); !s.ok()) return Fail(s);
    Status s = Fill(
        store, bucket, n, [](int i) { return fmt::format("small/{:05}", i); }, data);
    return s.ok() ? 0 : Fail(s);
  }
  if (cmd == "merge") {
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    Result<Names> merged = store.MergeChunks(bucket, "small/*", "merged", ".mp4");
    const double secs = Seconds(start);
    const double cpu = CpuSeconds() - cpu0;
    if (!merged.ok()) return Fail(merged.status());
    int requests = 0;
    for (const auto& [kind, n] : counting->requests()) requests += n;
    std::fprintf(stderr,
                 "objects=%zu requests=%d downloaded=%lld uploaded=%lld seconds=%.3f cpu=%.3f\n",
                 merged->size(), requests, static_cast<long long>(counting->received()),
                 static_cast<long long>(counting->sent()), secs, cpu);
    for (const auto& name : *merged) std::printf("%s\n", name.c_str());
    return 0;
  }
  std::fprintf(stderr, "bench_swift_bench: unknown command %s\n", cmd.c_str());
  return 2;
}
