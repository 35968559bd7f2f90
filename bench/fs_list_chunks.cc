// ListChunks of every stream given, without the tool's cap of 32000 names per
// stream. Usage: bench_fs_list_chunks ROOT BUCKET OBJID FROM TO STREAM...
// Prints the number of names and the wall time of the best of 5 runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "vesk/backends/fs/fs_impl.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s ROOT BUCKET OBJID FROM TO STREAM...\n", argv[0]);
    return 2;
  }
  vesk::FSImpl fs(argv[1]);
  double best = 1e9;
  size_t count = 0;
  for (int run = 0; run < 5; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    count = 0;
    for (int i = 6; i < argc; ++i) {
      vesk::Filter f;
      f.BucketName = argv[2];
      f.Objid = argv[3];
      f.TimeFrom = vesk::Time::FromUnix(std::atoll(argv[4]));
      f.TimeTo = vesk::Time::FromUnix(std::atoll(argv[5]));
      f.StreamNum = std::atoll(argv[i]);
      auto names = fs.ListChunks(f, 10000000);
      if (!names.ok()) {
        std::fprintf(stderr, "%s\n", names.status().message().c_str());
        return 1;
      }
      count += names->size();
    }
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    if (d.count() < best) best = d.count();
  }
  std::printf("%zu %.3f\n", count, best);
  return 0;
}
