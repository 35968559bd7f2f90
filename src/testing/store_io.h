#pragma once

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

}  // namespace vesk::testing
