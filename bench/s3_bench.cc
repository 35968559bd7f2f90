// The S3 benchmarks' program (run by bench/s3_list.sh and bench/s3_merge.sh
// against moto or the RADOS Gateway on loopback; the keys from
// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, "testing" when unset):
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
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "s3_counting.h"
#include "store_bench.h"
#include "vesk/backends/s3/s3_impl.h"
#include "vesk/base/init.h"
#include "vesk/chunk/keys.h"

using namespace vesk;
using vesk::bench::Fill;

namespace {

using bench::CpuSeconds;
using bench::Seconds;

int Fail(const Status& s) { return bench::Fail("bench_s3_bench", s); }

}  // namespace

int main(int argc, char** argv) {
  // The server's keys from the environment (the RADOS Gateway's user), or
  // moto's test keys; read before the library's start, which sets the AWS
  // variables from its own.
  auto key = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr && *v != '\0' ? v : "testing");
  };
  const std::string access_key = key("AWS_ACCESS_KEY_ID"),
                    secret_key = key("AWS_SECRET_ACCESS_KEY");
  LibraryInit();
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s ENDPOINT BUCKET fill-stream N | list | fill-small N BYTES | merge\n",
                 argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1], bucket = argv[2], cmd = argv[3];
  const EnvLookup env = bench::EnvOf({{"AWS_ENDPOINT_URL_S3", endpoint},
                                      {"AWS_ACCESS_KEY_ID", access_key},
                                      {"AWS_SECRET_ACCESS_KEY", secret_key}});
  auto counting = std::make_shared<bench::CountingTransport>(http::DefaultTransport());
  StoreOptions opts;
  opts.transport = counting;
  auto made = newS3Impl(env, opts);
  if (!made.ok()) return Fail(made.status());
  S3Impl* store = made->get();

  if (cmd == "fill-stream" && argc == 5) {
    Status s = bench::FillStream(*store, bucket, std::atoi(argv[4]));
    return s.ok() ? 0 : Fail(s);
  }
  if (cmd == "list") {
    const Filter f = bench::StreamFilter(bucket);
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
    Status s = bench::FillSmall(*store, bucket, std::atoi(argv[4]),
                                static_cast<size_t>(std::atol(argv[5])));
    return s.ok() ? 0 : Fail(s);
  }
  if (cmd == "merge") return bench::MergeSmall("bench_s3_bench", *store, *counting, bucket);
  std::fprintf(stderr, "bench_s3_bench: unknown command %s\n", cmd.c_str());
  return 2;
}
