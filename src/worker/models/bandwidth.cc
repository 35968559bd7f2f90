/*
 * Decodes a bandwidth report from JSON and lists the object ids found in its maps.
 */
#include "worker/models/bandwidth.h"

namespace vesk::worker {

std::vector<std::string> BandwidthReport::ObjIDs() const {
  std::vector<std::string> out;
  for (const auto& m : Stat) {
    if (!m) continue;
    for (const auto& [id, bytes] : *m) out.push_back(id);
  }
  return out;
}

Status DecodeBandwidthReport(const Json& v, BandwidthReport* out) {
  return DecodeObject(
      v, "BandwidthReport",
      {
          {"time", [out](const Json& x) { return DecodeInt(x, "time", &out->UnixTime); }},
          {"stat",
           [out](const Json& x) -> Status {
             // Cleared before the null test, so a null "stat" leaves an empty list, not the
             // earlier content.
             out->Stat.clear();
             if (x.is_null()) return Status::OK();
             if (!x.is_array()) return TypeError(x, "stat", "[]map[string]int64");
             for (const Json& e : x) {
               if (e.is_null()) {
                 // A null element keeps its place: [null, {"a": 5}] gives two entries, and ObjIDs
                 // skips the first.
                 out->Stat.emplace_back();
                 continue;
               }
               std::map<std::string, int64_t> m;
               VESK_RETURN_IF_ERROR(DecodeIntMap(e, "stat", &m));
               out->Stat.emplace_back(std::move(m));
             }
             return Status::OK();
           }},
      });
}

}  // namespace vesk::worker
