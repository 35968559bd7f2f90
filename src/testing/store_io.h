#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vesk/storage/iface.h"

namespace vesk::testing {

// Uploads data as the object `key` (ChunkName) of bucket.
Status PutKey(Iface& store, const std::string& bucket, const std::string& key,
              const std::string& data);
// The object's bytes, or the failure's text.
std::string GetKey(Iface& store, const std::string& bucket, const std::string& key);
// Uploads keys with eight threads at once; the number of failed uploads.
int PutKeys(Iface& store, const std::string& bucket, const std::vector<std::string>& keys,
            const std::string& data);
// The same with the bytes of keys[i] given by data(i), `threads` at once.
int PutKeys(Iface& store, const std::string& bucket, const std::vector<std::string>& keys,
            const std::function<std::string(size_t)>& data, int threads = 8);

}  // namespace vesk::testing
