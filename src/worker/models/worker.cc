/*
 * Converts worker requests and queue tasks between JSON and structs. Each task's String writes the
 * compact text that the matching decoder reads back, so a key changed on one side must change on
 * the other. The decoders give DecodeObject a table of keys and setters; the setters hold pointers
 * into *out and write straight to its fields.
 */
#include "worker/models/worker.h"

#include "worker/util/encode.h"

namespace vesk::worker {

Status DecodePurgeRequest(const Json& v, PurgeRequest* out) {
  return DecodeObject(
      v, "PurgeRequest",
      {
          {"objid", [out](const Json& x) { return DecodeString(x, "objid", &out->ObjID); }},
          {"utc_from",
           [out](const Json& x) { return DecodeInt(x, "utc_from", &out->TimestampFrom); }},
          {"utc_to", [out](const Json& x) { return DecodeInt(x, "utc_to", &out->TimestampTo); }},
          {"bucket", [out](const Json& x) { return DecodeString(x, "bucket", &out->Bucket); }},
      });
}

Status DecodeStatSpaceRequest(const Json& v, StatSpaceRequest* out) {
  return DecodeObject(
      v, "StatSpaceRequest",
      {{"objids", [out](const Json& x) { return DecodeStringList(x, "objids", &out->ObjIDs); }}});
}

Status DecodeCreatePoolRequest(const Json& v, CreatePoolRequest* out) {
  return DecodeObject(
      v, "CreatePoolRequest",
      {{"ttlHrs", [out](const Json& x) { return DecodeInt(x, "ttlHrs", &out->TTLHours); }}});
}

// Writes "started" even when it is 0, but "owner" and "streams" only when set. Tasks that differ
// in one of those two therefore have different texts.
std::string PurgeTask::String() const {
  Json j;
  j["cmd"] = Command;
  j["objid"] = ObjID;
  j["params"] = {{"bucket", Params.Bucket},
                 {"utc_from", Params.TimestampFrom},
                 {"utc_to", Params.TimestampTo}};
  j["started"] = StartedAt;
  if (!Owner.empty()) j["owner"] = Owner;
  // Tests presence, not content: an empty list is written as [] and stays distinct from an absent
  // one, which stands for every stream.
  if (Streams) j["streams"] = *Streams;
  return Compact(j);
}

std::string DeleteJobsTask::String() const {
  // Starts as an array so that a task without jobs is written as [] and not as null.
  Json jobs = Json::array();
  // EncodeDeleteJob leaves out empty and zero fields except "to", so a job with To 0 still carries
  // "to": 0.
  for (const DeleteJob& d : Jobs) jobs.push_back(EncodeDeleteJob(d));
  Json j;
  j["cmd"] = Command;
  j["jobs"] = std::move(jobs);
  j["started"] = StartedAt;
  return Compact(j);
}

std::string StatSpaceTask::String() const {
  Json j;
  j["cmd"] = Command;
  j["objids"] = Objids;
  j["started"] = StartedAt;
  return Compact(j);
}

// Reads "cmd" as plain text without comparing it to "purge", so picking the right decoder is up to
// the caller.
Status DecodePurgeTask(const Json& v, PurgeTask* out) {
  PurgeTaskParams* p = &out->Params;
  return DecodeObject(
      v, "PurgeTask",
      {
          {"cmd", [out](const Json& x) { return DecodeString(x, "cmd", &out->Command); }},
          {"objid", [out](const Json& x) { return DecodeString(x, "objid", &out->ObjID); }},
          {"params",
           [p](const Json& x) {
             // "params" is an object of its own and gets a nested table, whose setters reach the
             // task through p.
             return DecodeObject(
                 x, "PurgeTaskParams",
                 {
                     {"bucket",
                      [p](const Json& y) { return DecodeString(y, "bucket", &p->Bucket); }},
                     {"utc_from",
                      [p](const Json& y) { return DecodeInt(y, "utc_from", &p->TimestampFrom); }},
                     {"utc_to",
                      [p](const Json& y) { return DecodeInt(y, "utc_to", &p->TimestampTo); }},
                 });
           }},
          {"started", [out](const Json& x) { return DecodeInt(x, "started", &out->StartedAt); }},
          {"owner", [out](const Json& x) { return DecodeString(x, "owner", &out->Owner); }},
          {"streams",
           [out](const Json& x) {
             // Null leaves Streams as it was, which in a fresh task means absent.
             if (x.is_null()) return Status::OK();
             if (!x.is_array()) return TypeError(x, "streams", "[]int64");
             // Collected aside and moved in at the end, so a bad element leaves Streams untouched.
             // An empty array still sets it, to a list with nothing left to walk.
             std::vector<int64_t> streams;
             for (const Json& e : x) {
               int64_t s = 0;
               VESK_RETURN_IF_ERROR(DecodeInt(e, "streams", &s));
               streams.push_back(s);
             }
             out->Streams = std::move(streams);
             return Status::OK();
           }},
      });
}

Status DecodeDeleteJobsTask(const Json& v, DeleteJobsTask* out) {
  return DecodeObject(
      v, "DeleteJobsTask",
      {
          {"cmd", [out](const Json& x) { return DecodeString(x, "cmd", &out->Command); }},
          {"jobs",
           [out](const Json& x) {
             // A null "jobs" gives an empty list, while a null element inside the array fails the
             // decoding.
             VESK_ASSIGN_OR_RETURN(out->Jobs, DecodeDeleteJobList(x));
             return Status::OK();
           }},
          {"started", [out](const Json& x) { return DecodeInt(x, "started", &out->StartedAt); }},
      });
}

Status DecodeStatSpaceTask(const Json& v, StatSpaceTask* out) {
  return DecodeObject(
      v, "StatSpaceTask",
      {
          {"cmd", [out](const Json& x) { return DecodeString(x, "cmd", &out->Command); }},
          {"objids", [out](const Json& x) { return DecodeStringList(x, "objids", &out->Objids); }},
          {"started", [out](const Json& x) { return DecodeInt(x, "started", &out->StartedAt); }},
      });
}

}  // namespace vesk::worker
