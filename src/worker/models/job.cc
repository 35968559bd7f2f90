#include "worker/models/job.h"

#include <unordered_set>

#include <fmt/format.h>

namespace vesk::worker {
namespace {

std::vector<FieldBinding> JobFields(Job* j) {
  return {
      {"id", [j](const Json& v) { return DecodeString(v, "id", &j->ID); }},
      {"objid", [j](const Json& v) { return DecodeString(v, "objid", &j->ObjID); }},
      {"realmid", [j](const Json& v) { return DecodeString(v, "realmid", &j->RealmId); }},
      {"poolid", [j](const Json& v) { return DecodeString(v, "poolid", &j->PoolID); }},
      {"stream", [j](const Json& v) { return DecodeInt(v, "stream", &j->Stream); }},
      {"codec", [j](const Json& v) { return DecodeInt(v, "codec", &j->Codec); }},
      {"ts", [j](const Json& v) { return DecodeInt(v, "ts", &j->Timestamp); }},
      {"length", [j](const Json& v) { return DecodeInt(v, "length", &j->Length); }},
      {"size", [j](const Json& v) { return DecodeInt(v, "size", &j->Size); }},
      {"location", [j](const Json& v) { return DecodeString(v, "location", &j->Location); }},
  };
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

Status DecodeJob(const Json& v, Job* out) { return DecodeObject(v, "Job", JobFields(out)); }

Status DecodeDeleteJob(const Json& v, DeleteJob* out) {
  std::vector<FieldBinding> fields = JobFields(out);
  fields.push_back({"from", [out](const Json& x) { return DecodeInt(x, "from", &out->From); }});
  fields.push_back({"to", [out](const Json& x) { return DecodeInt(x, "to", &out->To); }});
  return DecodeObject(v, "DeleteJob", fields);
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
