#pragma once

// Pieces the store benchmarks share: wall time and filling a bucket.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/storage/iface.h"

namespace vesk::bench {

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Puts n objects named by key(i), 16 at a time; the last failure, if any.
inline Status Fill(Iface& store, const std::string& bucket, int n,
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

}  // namespace vesk::bench
