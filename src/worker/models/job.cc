#include "worker/models/job.h"

#include <unordered_set>

#include <fmt/format.h>

namespace vesk::worker {
namespace {

// The keys of Job in field order, then those DeleteJob adds.
constexpr std::string_view kJobKeys[] = {"id", "objid",  "realmid", "poolid",   "stream", "codec",
                                         "ts", "length", "size",    "location", "from",   "to"};
constexpr size_t kJobKeyCount = 10;

// Sets the field of key kJobKeys[k]; `d` is the DeleteJob when `j` is one.
Status SetJobField(int k, const Json& v, Job* j, DeleteJob* d) {
  const std::string_view key = kJobKeys[k];
  switch (k) {
    case 0:
      return DecodeString(v, key, &j->ID);
    case 1:
      return DecodeString(v, key, &j->ObjID);
    case 2:
      return DecodeString(v, key, &j->RealmId);
    case 3:
      return DecodeString(v, key, &j->PoolID);
    case 4:
      return DecodeInt(v, key, &j->Stream);
    case 5:
      return DecodeInt(v, key, &j->Codec);
    case 6:
      return DecodeInt(v, key, &j->Timestamp);
    case 7:
      return DecodeInt(v, key, &j->Length);
    case 8:
      return DecodeInt(v, key, &j->Size);
    case 9:
      return DecodeString(v, key, &j->Location);
    case 10:
      return DecodeInt(v, key, &d->From);
    default:
      return DecodeInt(v, key, &d->To);
  }
}

template <typename T>
Result<std::vector<T>> DecodeList(const Json& v, std::string_view type_name,
                                  Status (*decode)(const Json&, T*)) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return InvalidArgument(
        fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeName(v), type_name));
  }
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) {
      return InvalidArgument(fmt::format("json: null element at index {} of {}", i, type_name));
    }
    T item;
    VESK_RETURN_IF_ERROR(decode(v[i], &item));
    out.push_back(std::move(item));
  }
  return out;
}

template <typename T>
Result<std::vector<T>> DecodeListBody(std::string_view body, std::string_view type_name,
                                      Status (*decode)(const Json&, T*)) {
  std::vector<T> out;
  Status st = DecodeArrayBody(body, type_name, [&](const Json& v, size_t) {
    T item;
    VESK_RETURN_IF_ERROR(decode(v, &item));
    out.push_back(std::move(item));
    return Status::OK();
  });
  if (!st.ok()) return st;
  return out;
}

void PutString(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

Status Validate(const JobList& jobs) {
  std::string out;
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::vector<std::string_view> msgs;
    if (jobs[i].ObjID.empty()) msgs.push_back("objid is empty");
    if (jobs[i].RealmId.empty()) msgs.push_back("realmid is empty");
    if (jobs[i].Location.empty()) msgs.push_back("location is empty");
    if (msgs.empty()) continue;
    if (!out.empty()) out += "; ";
    out += fmt::format("[{}] {}", i, fmt::join(msgs, ","));
  }
  if (out.empty()) return Status::OK();
  return InvalidArgument(out);
}

std::vector<std::string> ObjIDList(const JobList& jobs) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen(jobs.size() * 2);
  for (const Job& j : jobs) {
    if (seen.insert(j.ObjID).second) out.push_back(j.ObjID);
  }
  return out;
}

Status DecodeJob(const Json& v, Job* out) {
  return DecodeObjectKeys(v, "Job", std::span(kJobKeys, kJobKeyCount),
                          [out](int k, const Json& x) { return SetJobField(k, x, out, nullptr); });
}

Status DecodeDeleteJob(const Json& v, DeleteJob* out) {
  return DecodeObjectKeys(v, "DeleteJob", kJobKeys,
                          [out](int k, const Json& x) { return SetJobField(k, x, out, out); });
}

Result<JobList> DecodeJobList(const Json& v) { return DecodeList<Job>(v, "[]Job", DecodeJob); }

Result<std::vector<DeleteJob>> DecodeDeleteJobList(const Json& v) {
  return DecodeList<DeleteJob>(v, "[]DeleteJob", DecodeDeleteJob);
}

Result<JobList> DecodeJobListBody(std::string_view body) {
  return DecodeListBody<Job>(body, "[]Job", DecodeJob);
}

Result<std::vector<DeleteJob>> DecodeDeleteJobListBody(std::string_view body) {
  return DecodeListBody<DeleteJob>(body, "[]DeleteJob", DecodeDeleteJob);
}

Json EncodeJob(const Job& j) {
  Json out = Json::object();
  PutString(out, "id", j.ID);
  PutString(out, "objid", j.ObjID);
  PutString(out, "realmid", j.RealmId);
  PutString(out, "poolid", j.PoolID);
  PutInt(out, "stream", j.Stream);
  PutInt(out, "codec", j.Codec);
  PutInt(out, "ts", j.Timestamp);
  PutInt(out, "length", j.Length);
  PutInt(out, "size", j.Size);
  PutString(out, "location", j.Location);
  return out;
}

Json EncodeDeleteJob(const DeleteJob& j) {
  Json out = EncodeJob(j);
  PutInt(out, "from", j.From);
  out["to"] = j.To;
  return out;
}

}  // namespace vesk::worker
