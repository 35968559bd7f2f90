// The Cloud Storage benchmarks' program (run by bench/gcs_merge.sh and
// bench/gcs_delete.sh against the fake server on loopback):
//
//   bench_gcs_bench ENDPOINT BUCKET fill-small N BYTES
//       a fresh bucket with N objects small/NNNNN of BYTES bytes each
//   bench_gcs_bench ENDPOINT BUCKET fill-chunks N
//       a fresh bucket with N chunks of stream 0 of object "cam"
//   bench_gcs_bench ENDPOINT BUCKET merge
//       MergeChunks of small/*: seconds, requests and bytes through the program
//   bench_gcs_bench ENDPOINT BUCKET delete-single
//       every object of the bucket deleted by one objects.delete each, in turn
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

#include "s3_counting.h"
#include "store_bench.h"
#include "vesk/backends/gcs/gcs_impl.h"
#include "vesk/base/init.h"
#include "vesk/chunk/keys.h"

using namespace vesk;
using vesk::bench::Fill;
using vesk::bench::Seconds;

namespace {

int Fail(const Status& s) { return bench::Fail("bench_gcs_bench", s); }

int Requests(const bench::CountingTransport& counting) {
  int n = 0;
  for (const auto& [kind, k] : counting.requests()) n += k;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  LibraryInit();
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s ENDPOINT BUCKET fill-small N BYTES | fill-chunks N | merge | "
                 "delete-single\n",
                 argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1], bucket = argv[2], cmd = argv[3];
  const EnvLookup env = bench::EnvOf({{"STORAGE_EMULATOR_HOST", endpoint},
                                      {"K8S_REGION", "bench"},
                                      {"GCE_METADATA_HOST", "127.0.0.1:1"}});
  auto counting = std::make_shared<bench::CountingTransport>(http::DefaultTransport());
  StoreOptions opts;
  opts.transport = counting;
  Result<std::unique_ptr<GCSImpl>> made = newGCSImpl(env, opts);
  if (!made.ok()) return Fail(made.status());
  GCSImpl& store = **made;

  if (cmd == "fill-small" && argc == 6) {
    const int n = std::atoi(argv[4]);
    const std::string data(static_cast<size_t>(std::atol(argv[5])), 'v');
    if (Status s = store.CreateBucket(bucket, "bench", 1); !s.ok()) return Fail(s);
    Status s = Fill(
        store, bucket, n, [](int i) { return fmt::format("small/{:05}", i); }, data);
    return s.ok() ? 0 : Fail(s);
  }
  if (cmd == "fill-chunks" && argc == 5) {
    const int n = std::atoi(argv[4]);
    if (Status s = store.CreateBucket(bucket, "bench", 1); !s.ok()) return Fail(s);
    Status s = Fill(
        store, bucket, n,
        [](int i) {
          ChunkId c;
          c.Objid = "cam";
          c.Time = Time::FromUnix(1709251200 + 2 * i);  // from 2024-03-01
          c.Codec = "mp4";
          return CreateChunkPath(c);
        },
        "chunk");
    return s.ok() ? 0 : Fail(s);
  }
  if (cmd == "merge") {
    const auto start = std::chrono::steady_clock::now();
    Result<Names> merged = store.MergeChunks(bucket, "small/*", "merged", ".mp4");
    const double secs = Seconds(start);
    if (!merged.ok()) return Fail(merged.status());
    std::fprintf(stderr, "objects=%zu requests=%d downloaded=%lld uploaded=%lld seconds=%.3f\n",
                 merged->size(), Requests(*counting), static_cast<long long>(counting->received()),
                 static_cast<long long>(counting->sent()), secs);
    for (const auto& name : *merged) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (cmd == "delete-single") {
    Result<Names> names = store.ListObjects(bucket, "*", 0, 0);
    if (!names.ok()) return Fail(names.status());
    gcs::GcsClient client(*gcs::GcsConfigFromEnv(env), nullptr, counting,
                          gcs::DefaultGcsRetryPolicy());
    const int before = Requests(*counting);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& n : *names) {
      if (Status s = client.DeleteObject(bucket, n); !s.ok()) return Fail(s);
    }
    std::fprintf(stderr, "deleted=%zu requests=%d seconds=%.3f\n", names->size(),
                 Requests(*counting) - before, Seconds(start));
    return 0;
  }
  std::fprintf(stderr, "bench_gcs_bench: unknown command %s\n", cmd.c_str());
  return 2;
}
