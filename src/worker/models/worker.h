#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/base/status.h"
#include "worker/models/job.h"
#include "worker/util/json_decode.h"

namespace vesk::worker {

// The streams a purge walks, in this order.
inline constexpr std::array<int64_t, 4> StreamIDs = {0, 1, 2, 10};

struct PurgeRequest {
  std::string ObjID;          // "objid"
  int64_t TimestampFrom = 0;  // "utc_from", Unix seconds
  int64_t TimestampTo = 0;    // "utc_to", Unix seconds
  std::string Bucket;         // "bucket"
};

struct StatSpaceRequest {
  std::vector<std::string> ObjIDs;  // "objids"
};

struct CreatePoolRequest {
  int64_t TTLHours = 0;  // "ttlHrs"
};

Status DecodePurgeRequest(const Json& v, PurgeRequest* out);
Status DecodeStatSpaceRequest(const Json& v, StatSpaceRequest* out);
Status DecodeCreatePoolRequest(const Json& v, CreatePoolRequest* out);

// Anything that can be put on the task queue.
class WorkerTask {
 public:
  virtual ~WorkerTask() = default;
  // The task's JSON text as it stands in the queue; "" when it cannot be
  // encoded.
  virtual std::string String() const = 0;
};

struct PurgeTaskParams {
  std::string Bucket;         // "bucket"
  int64_t TimestampFrom = 0;  // "utc_from"
  int64_t TimestampTo = 0;    // "utc_to"
};

struct PurgeTask final : WorkerTask {
  std::string Command = "purge";  // "cmd"
  std::string ObjID;              // "objid"
  PurgeTaskParams Params;         // "params"
  int64_t StartedAt = 0;          // "started": 0 while queued
  // "owner", only in the lock a running purge holds: tells the holder's own
  // lock from an equal task's.
  std::string Owner;
  // "streams", only in a purge handed back unfinished: the streams still to
  // walk (its inventory deletion is done). Absent: every stream of
  // StreamIDs, after the inventory deletion.
  std::optional<std::vector<int64_t>> Streams;
  std::string String() const override;
};

struct DeleteJobsTask final : WorkerTask {
  std::string Command = "deleteJobs";  // "cmd"
  std::vector<DeleteJob> Jobs;         // "jobs"
  int64_t StartedAt = 0;               // "started"
  std::string String() const override;
};

struct StatSpaceTask final : WorkerTask {
  std::string Command = "statSpace";  // "cmd"
  std::vector<std::string> Objids;    // "objids"
  int64_t StartedAt = 0;              // "started"
  std::string String() const override;
};

Status DecodePurgeTask(const Json& v, PurgeTask* out);
Status DecodeDeleteJobsTask(const Json& v, DeleteJobsTask* out);
Status DecodeStatSpaceTask(const Json& v, StatSpaceTask* out);

}  // namespace vesk::worker
