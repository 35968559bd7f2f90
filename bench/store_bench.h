#pragma once

// What the stores' benchmark programs share: timing, and the objects they
// fill a bucket with (one stream of chunks over ten days, or N small
// objects) through the store itself, 16 uploads at a time.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "s3_counting.h"
#include "vesk/base/env.h"
#include "vesk/chunk/keys.h"
#include "vesk/storage/iface.h"

namespace vesk::bench {

// An environment of the given variables only.
inline EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// CPU seconds this process has used (user and system).
inline double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline constexpr int64_t kFrom = 1709251200;  // 2024-03-01T00:00:00Z
inline constexpr int64_t kDays = 10;

inline int Fail(const char* program, const Status& s) {
  std::fprintf(stderr, "%s: %s\n", program, s.message().c_str());
  return 1;
}

// Puts n objects named by key(i), 16 at a time.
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
        // A loaded test server may turn an upload away (503): the
        // benchmark wants its chunks, not that answer.
        Status s;
        for (int attempt = 0; attempt < 5; ++attempt) {
          if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
          StringReadStream r(data);
          s = store.UploadChunk(c, r);
          if (s.ok() || (s.code() != StatusCode::kUnavailable && s.http_status() < 500)) break;
        }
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

// Makes bucket and puts n chunks of stream 1 of object "cam", evenly over
// the ten days from kFrom.
inline Status FillStream(Iface& store, const std::string& bucket, int n) {
  VESK_RETURN_IF_ERROR(store.CreateBucket(bucket, "", 1));
  const double step = static_cast<double>(kDays * 86400) / n;
  return Fill(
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
}

// The filter of those ten days.
inline Filter StreamFilter(const std::string& bucket) {
  Filter f;
  f.Objid = "cam";
  f.BucketName = bucket;
  f.StreamNum = 1;
  f.TimeFrom = Time::FromUnix(kFrom);
  f.TimeTo = Time::FromUnix(kFrom + kDays * 86400 - 1);
  return f;
}

// Makes bucket and puts n objects small/NNNNN of `bytes` bytes each.
inline Status FillSmall(Iface& store, const std::string& bucket, int n, size_t bytes) {
  VESK_RETURN_IF_ERROR(store.CreateBucket(bucket, "", 1));
  return Fill(
      store, bucket, n, [](int i) { return fmt::format("small/{:05}", i); },
      std::string(bytes, 'v'));
}

// MergeChunks of small/* into merged/ with the suffix ".mp4": the compound
// names to standard output; seconds, requests and the bytes through the
// program to standard error.
inline int MergeSmall(const char* program, Iface& store, const CountingTransport& counting,
                      const std::string& bucket) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  Result<Names> merged = store.MergeChunks(bucket, "small/*", "merged", ".mp4");
  const double secs = Seconds(start);
  const double cpu = CpuSeconds() - cpu0;
  if (!merged.ok()) return Fail(program, merged.status());
  int requests = 0;
  for (const auto& [kind, n] : counting.requests()) requests += n;
  std::fprintf(stderr,
               "objects=%zu requests=%d downloaded=%lld uploaded=%lld seconds=%.3f cpu=%.3f\n",
               merged->size(), requests, static_cast<long long>(counting.received()),
               static_cast<long long>(counting.sent()), secs, cpu);
  for (const auto& name : *merged) std::printf("%s\n", name.c_str());
  return 0;
}

}  // namespace vesk::bench
