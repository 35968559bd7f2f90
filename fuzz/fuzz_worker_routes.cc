// The JSON decoding of every route's body, for any bytes: no crash; the
// document built holds each key once, in the order of its last appearance,
// with the values a plain JSON reader sees (the later one of a repeated
// key); written out and read again it is the same; and each route's decoder
// gives the same outcome for the body and for that rewritten form.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "worker/models/bandwidth.h"
#include "worker/models/job.h"
#include "worker/models/worker.h"
#include "worker/util/encode.h"

namespace {

using vesk::worker::Json;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// No object of the tree holds a key twice.
void CheckKeysOnce(const Json& v) {
  if (v.is_object()) {
    std::set<std::string> seen;
    for (const auto& [k, x] : v.items()) {
      Check(seen.insert(k).second);
      CheckKeysOnce(x);
    }
  } else if (v.is_array()) {
    for (const Json& x : v) CheckKeysOnce(x);
  }
}

template <typename T>
std::string Outcome(const Json& doc, vesk::Status (*decode)(const Json&, T*),
                    std::string (*show)(const T&)) {
  T out;
  vesk::Status st = decode(doc, &out);
  return st.ok() ? "ok " + show(out) : "failed " + st.message();
}

std::string ShowPurge(const vesk::worker::PurgeRequest& r) {
  return r.ObjID + "|" + r.Bucket + "|" + std::to_string(r.TimestampFrom) + "|" +
         std::to_string(r.TimestampTo);
}
std::string ShowStatSpace(const vesk::worker::StatSpaceRequest& r) {
  std::string s;
  for (const std::string& id : r.ObjIDs) s += id + "|";
  return s;
}
std::string ShowPool(const vesk::worker::CreatePoolRequest& r) {
  return std::to_string(r.TTLHours);
}
std::string ShowReport(const vesk::worker::BandwidthReport& r) {
  std::string s = std::to_string(r.UnixTime);
  for (const std::string& id : r.ObjIDs()) s += "|" + id;
  return s;
}

// Every route's decoder over one document.
std::string Outcomes(const Json& doc) {
  using namespace vesk::worker;
  std::string s = Outcome<PurgeRequest>(doc, DecodePurgeRequest, ShowPurge);
  s += "\n" + Outcome<StatSpaceRequest>(doc, DecodeStatSpaceRequest, ShowStatSpace);
  s += "\n" + Outcome<CreatePoolRequest>(doc, DecodeCreatePoolRequest, ShowPool);
  s += "\n" + Outcome<BandwidthReport>(doc, DecodeBandwidthReport, ShowReport);
  return s;
}

// What the job list routes take, from the body as it is streamed.
std::string JobOutcome(std::string_view body) {
  vesk::Result<vesk::worker::JobList> jobs = vesk::worker::DecodeJobListBody(body);
  if (!jobs.ok()) return "failed " + jobs.status().message();
  std::string s = "ok";
  for (const vesk::worker::Job& j : *jobs) s += " " + vesk::worker::Compact(EncodeJob(j));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vesk::Result<Json> doc = vesk::worker::ParseJson(body);
  (void)JobOutcome(body);
  if (!doc.ok()) return 0;
  CheckKeysOnce(*doc);

  // Read again from its own text, the document is the same, key order
  // included.
  const std::string text = doc->dump(-1, ' ', false, Json::error_handler_t::replace);
  vesk::Result<Json> again = vesk::worker::ParseJson(text);
  Check(again.ok());
  if (doc->dump(-1, ' ', false, Json::error_handler_t::replace) ==
      again->dump(-1, ' ', false, Json::error_handler_t::replace)) {
    Check(Outcomes(*doc) == Outcomes(*again));
  } else {
    // Only invalid UTF-8 replaced in the text may differ.
    Check(text.find("\xEF\xBF\xBD") != std::string::npos);
  }

  // A plain reader (the later value of a repeated key wins, key order aside)
  // sees the same values.
  nlohmann::json plain = nlohmann::json::parse(body, nullptr, false);
  if (!plain.is_discarded()) {
    Check(nlohmann::json::parse(text, nullptr, false) == plain ||
          text.find("\xEF\xBF\xBD") != std::string::npos);
  }

  // The streamed job list decoders agree with the document's.
  vesk::Result<vesk::worker::JobList> jobs = vesk::worker::DecodeJobList(*doc);
  const std::string streamed = JobOutcome(body);
  if (jobs.ok()) {
    std::string s = "ok";
    for (const vesk::worker::Job& j : *jobs) s += " " + vesk::worker::Compact(EncodeJob(j));
    Check(s == streamed);
  } else {
    Check(streamed == "failed " + jobs.status().message());
  }
  (void)Outcomes(*doc);
  return 0;
}
