#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/status.h"
#include "worker/util/json_decode.h"

namespace vesk::worker {

// One stored chunk as registered by a recorder.
struct Job {
  std::string ID;         // "id": the caller's; carried, not used
  std::string ObjID;      // "objid"
  std::string RealmId;    // "realmid"
  std::string PoolID;     // "poolid": set by the worker from the object's configuration
  int64_t Stream = 0;     // "stream"
  int64_t Codec = 0;      // "codec"
  int64_t Timestamp = 0;  // "ts", Unix seconds
  int64_t Length = 0;     // "length": carried, not used
  int64_t Size = 0;       // "size", bytes
  std::string Location;   // "location": "cloud", "local", ...
};

using JobList = std::vector<Job>;

// Selects the registered jobs of one object and stream up to To (and from
// From when that is positive).
struct DeleteJob : Job {
  int64_t From = 0;  // "from"
  int64_t To = 0;    // "to"
};

// Jobs one request may carry: a longer list fails to decode from a body
// with kResourceExhausted ("json: more than 100000 elements in []Job").
inline constexpr size_t kMaxJobsPerRequest = 100000;
// Entries a validation failure spells out; the rest are counted.
inline constexpr size_t kMaxValidationEntries = 100;

// Fails with "[i] objid is empty,realmid is empty; [j] ..." for the jobs that
// lack an object id, a realm id or a location: the first
// kMaxValidationEntries of them, then "; and <n> more".
Status Validate(const JobList& jobs);
// Each distinct ObjID once, in order of first appearance.
std::vector<std::string> ObjIDList(const JobList& jobs);

// JSON arrays of jobs. A null element is refused: a list element must be a job.
Result<JobList> DecodeJobList(const Json& v);
Result<std::vector<DeleteJob>> DecodeDeleteJobList(const Json& v);
// The same from a request body, decoded as it is parsed (the outcome equals
// ParseJson followed by the functions above), and at most
// kMaxJobsPerRequest jobs.
Result<JobList> DecodeJobListBody(std::string_view body);
Result<std::vector<DeleteJob>> DecodeDeleteJobListBody(std::string_view body);
Status DecodeJob(const Json& v, Job* out);
Status DecodeDeleteJob(const Json& v, DeleteJob* out);

// Job keys in their order, empty values left out; DeleteJob adds "from"
// (left out when 0) and "to".
Json EncodeJob(const Job& j);
Json EncodeDeleteJob(const DeleteJob& j);

}  // namespace vesk::worker
