#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/base/time.h"

namespace vesk {

// Identity of one stored chunk. When ChunkName is non-empty it is the key,
// verbatim; otherwise the key is built from Objid, StreamNum, Time and Codec.
struct ChunkId {
  std::string Objid;
  std::string ProjectId;
  std::string BucketName;
  int64_t StreamNum = 0;
  vesk::Time Time;
  std::string Codec;
  int64_t Size = 0;
  std::string ChunkName;
};

// A selection of one stream's chunks by time window. An unset TimeFrom means
// no lower bound; TimeTo is always a real bound.
struct Filter {
  std::string Objid;
  std::string ProjectId;
  std::string BucketName;
  int64_t StreamNum = 0;
  vesk::Time TimeFrom;
  vesk::Time TimeTo;
};

// A group of chunks merged (or deleted) as one. Of Id only ChunkName (the
// merged object's name) and Size (the sum of the parts' sizes) are filled.
struct CompoundChunkId {
  ChunkId Id;
  std::vector<ChunkId> Parts;
};

// Listing granularity in seconds.
enum class timeGran : int64_t {
  None = 0,
  Hour = 3600,
  Day = 86400,
  Mon = 2678400,  // 31 days
};

}  // namespace vesk
