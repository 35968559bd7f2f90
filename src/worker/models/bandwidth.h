#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk/base/status.h"
#include "worker/util/json_decode.h"

namespace vesk::worker {

// Bytes of video sent per object, as a recorder reports them.
struct BandwidthReport {
  int64_t UnixTime = 0;  // "time", Unix seconds
  // "stat": maps from object id to bytes; a null element stays absent.
  std::vector<std::optional<std::map<std::string, int64_t>>> Stat;

  // Every object id key of every map, in order of the maps (an id in two
  // maps appears twice).
  std::vector<std::string> ObjIDs() const;
};

Status DecodeBandwidthReport(const Json& v, BandwidthReport* out);

}  // namespace vesk::worker
