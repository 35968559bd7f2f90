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
#include "store_bench.h"
#include "vesk/backends/swift/swift_impl.h"
#include "vesk/base/init.h"
#include "vesk/chunk/keys.h"

using namespace vesk;

namespace {

using bench::CpuSeconds;
using bench::Seconds;

int Fail(const Status& s) { return bench::Fail("bench_swift_bench", s); }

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
    Status s = bench::FillStream(store, bucket, std::atoi(argv[3]));
    return s.ok() ? 0 : Fail(s);
  }
  if (cmd == "list") {
    const Filter f = bench::StreamFilter(bucket);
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
    Status s = bench::FillSmall(store, bucket, std::atoi(argv[3]),
                                static_cast<size_t>(std::atol(argv[4])));
    return s.ok() ? 0 : Fail(s);
  }
  if (cmd == "merge") return bench::MergeSmall("bench_swift_bench", store, *counting, bucket);
  std::fprintf(stderr, "bench_swift_bench: unknown command %s\n", cmd.c_str());
  return 2;
}
