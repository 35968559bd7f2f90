// The S3 benchmarks' program (run by bench/s3_list.sh and bench/s3_merge.sh
// against moto on loopback):
//
//   bench_s3_bench ENDPOINT BUCKET fill-stream N
//       N chunks of stream 1 of object "cam", evenly over 2024-03-01..10
//   bench_s3_bench ENDPOINT BUCKET list
//       ListChunks over those ten days: names, requests, windows, seconds
//   bench_s3_bench ENDPOINT BUCKET fill-small N BYTES
//       N objects small/NNNNN of BYTES bytes each
//   bench_s3_bench ENDPOINT BUCKET merge
//       MergeChunks of small/*: seconds and the bytes through the program
//
// Results go to standard error as "key=value" words (standard output
// carries the listing's trace lines).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "bench_fill.h"
#include "s3_counting.h"
#include "vesk/backends/s3/s3_impl.h"
#include "vesk/base/init.h"
#include "vesk/chunk/keys.h"

using namespace vesk;
using vesk::bench::Fill;
using vesk::bench::Seconds;

namespace {

// CPU seconds this process has used (user and system).
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr int64_t kFrom = 1709251200;  // 2024-03-01T00:00:00Z
constexpr int64_t kDays = 10;

int Fail(const Status& s) {
  std::fprintf(stderr, "bench_s3_bench: %s\n", s.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  LibraryInit();
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s ENDPOINT BUCKET fill-stream N | list | fill-small N BYTES | merge\n",
                 argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1], bucket = argv[2], cmd = argv[3];
  const std::map<std::string, std::string> vars = {{"AWS_ENDPOINT_URL_S3", endpoint},
                                                   {"AWS_ACCESS_KEY_ID", "testing"},
                                                   {"AWS_SECRET_ACCESS_KEY", "testing"}};
  EnvLookup env = [vars](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto counting = std::make_shared<bench::CountingTransport>(http::DefaultTransport());
  StoreOptions opts;
  opts.transport = counting;
  auto store = newS3Impl(env, opts);

  if (cmd == "fill-stream" && argc == 5) {
    const int n = std::atoi(argv[4]);
    if (Status s = store->CreateBucket(bucket, "", 1); !s.ok()) return Fail(s);
    const double step = static_cast<double>(kDays * 86400) / n;
    Status s = Fill(
        *store, bucket, n,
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
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    Result<Names> names = store->ListChunks(f, 32000);
    const double secs = Seconds(start);
    const double cpu = CpuSeconds() - cpu0;
    if (!names.ok()) return Fail(names.status());
    int requests = 0;
    for (const auto& [kind, n] : counting->requests()) requests += n;
    std::fprintf(stderr, "names=%zu requests=%d seconds=%.3f cpu=%.3f\n", names->size(), requests,
                 secs, cpu);
    return 0;
  }
  if (cmd == "fill-small" && argc == 6) {
    const int n = std::atoi(argv[4]);
    const std::string data(static_cast<size_t>(std::atol(argv[5])), 'v');
    if (Status s = store->CreateBucket(bucket, "", 1); !s.ok()) return Fail(s);
    Status s = Fill(
        *store, bucket, n, [](int i) { return fmt::format("small/{:05}", i); }, data);
    return s.ok() ? 0 : Fail(s);
  }
  if (cmd == "merge") {
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    Result<Names> merged = store->MergeChunks(bucket, "small/*", "merged", ".mp4");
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
  std::fprintf(stderr, "bench_s3_bench: unknown command %s\n", cmd.c_str());
  return 2;
}
