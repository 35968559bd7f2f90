/*
 * Moves whole objects between strings and a store, one at a time or from several threads that
 * share a counter.
 */
#include "testing/store_io.h"

#include <atomic>
#include <thread>

namespace vesk::testing {

Status PutKey(Iface& store, const std::string& bucket, const std::string& key,
              const std::string& data) {
  ChunkId c;
  c.BucketName = bucket;
  c.ChunkName = key;
  StringReadStream r(data);
  return store.UploadChunk(c, r);
}

std::string GetKey(Iface& store, const std::string& bucket, const std::string& key) {
  auto d = store.DownloadChunk(bucket, key);
  // Failure text comes back in place of the bytes, so a comparison with the expected data fails
  // and shows the cause.
  if (!d.ok()) return d.status().message();
  auto data = ReadAll(*d->stream);
  return data.ok() ? *data : data.status().message();
}

int PutKeys(Iface& store, const std::string& bucket, const std::vector<std::string>& keys,
            const std::string& data) {
  return PutKeys(store, bucket, keys, [&](size_t) { return data; });
}

int PutKeys(Iface& store, const std::string& bucket, const std::vector<std::string>& keys,
            const std::function<std::string(size_t)>& data, int threads) {
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      // next++ hands each index to one thread. Every thread stops at its first index past the end,
      // so 3 keys and 8 threads leave next at 11. The store and data are called from several
      // threads at once.
      for (size_t i; (i = next++) < keys.size();) {
        if (!PutKey(store, bucket, keys[i], data(i)).ok()) ++failures;
      }
    });
  }
  for (auto& t : running) t.join();
  return failures.load();
}

}  // namespace vesk::testing
