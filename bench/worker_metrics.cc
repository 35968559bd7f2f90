// Cost of counting one request in the worker's metrics (route lookup, one
// counter, one histogram), beside the two references it must stay close to:
// a bare shared atomic increment, and a global mutex around a map update
// (what a naive registry does). Threads share the same series, which is the
// worst case: every request of a busy route hits the same cache lines.
//   bench_worker_metrics [threads=4] [iterations per thread=2000000]
#include "worker/util/worker_metrics.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

template <typename F>
double NsPerOp(int threads, long iterations, F op) {
  std::vector<std::thread> ts;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (long i = 0; i < iterations; ++i) op(t, i);
    });
  }
  for (auto& t : ts) t.join();
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / static_cast<double>(iterations);  // wall time per op of one thread
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const long iterations = argc > 2 ? std::atol(argv[2]) : 2000000;

  vesk::worker::RequestMetrics m;
  for (const char* p : {"/vesk-worker/job", "/vesk-worker/job/delete", "/vesk-worker/purge",
                        "/vesk-worker/statSpace", "/vesk-worker/health", "/metrics"}) {
    m.AddRoute(p[1] == 'm' || p[13] == 'h' ? "GET" : "POST", p);
  }
  const std::string path = "/vesk-worker/job";
  const double observe = NsPerOp(threads, iterations, [&](int, long i) {
    m.Observe("POST", path, 200, std::chrono::microseconds(200 + i % 1000));
  });

  std::atomic<uint64_t> shared{0};
  const double atomic_inc = NsPerOp(
      threads, iterations, [&](int, long) { shared.fetch_add(1, std::memory_order_relaxed); });

  std::mutex mu;
  std::map<std::pair<std::string, int>, uint64_t> counts;
  const double locked = NsPerOp(threads, iterations, [&](int, long) {
    std::lock_guard<std::mutex> lock(mu);
    ++counts[{path, 200}];
  });

  std::printf("threads=%d iterations=%ld (ns per request, wall, per thread)\n", threads,
              iterations);
  std::printf("  RequestMetrics::Observe          %8.1f\n", observe);
  std::printf("  reference: shared atomic add     %8.1f\n", atomic_inc);
  std::printf("  reference: global mutex + map    %8.1f\n", locked);
  return 0;
}
