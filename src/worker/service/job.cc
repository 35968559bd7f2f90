// Handlers of the chunk job registry.
#include "worker/models/job.h"

#include <fmt/format.h>

#include "worker/db/influx.h"
#include "worker/service/service.h"

namespace vesk::worker {

// Defaulting, validation and the tag check cover the whole list before anything is written, so one
// bad job refuses the request, while a job whose object has no pool is merely dropped.
void Service::createJobs(RequestContext& ctx) {
  JobList jobs;
  if (!DecodeBody(ctx, DecodeJobListBody, &jobs)) return;
  if (jobs.empty()) return StatusOK(ctx);

  logger_.Infof("create jobs: {} total", jobs.size());
  for (Job& j : jobs) {
    // Filled in before Validate and CheckTagValue run, so both see the final value.
    if (j.Location.empty()) j.Location = "cloud";
  }
  if (Status st = Validate(jobs); !st.ok()) return ErrorResponseParams(ctx, st, {});
  // Ids the registry cannot store exactly are the caller's error.
  for (size_t i = 0; i < jobs.size(); ++i) {
    for (const auto& [tag, value] :
         {std::pair<const char*, const std::string&>{"objid", jobs[i].ObjID},
          {"location", jobs[i].Location},
          {"realmid", jobs[i].RealmId}}) {
      if (Status st = CheckTagValue(tag, value); !st.ok()) {
        return ErrorResponseParams(ctx, st.WithContext(fmt::format("job {}", i)), {});
      }
    }
  }

  ObjectSelector sel;
  sel.ObjidList = ObjIDList(jobs);
  Result<StoragePoolMap> pools = facets_.conf->GetStoragePoolsMap(sel);
  if (!pools.ok()) return ErrorResponseDB(ctx, pools.status().WithContext("get pools map"));

  // Jobs without a pool are dropped in place: kept ones move only after a
  // dropped one.
  size_t kept = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job& j = jobs[i];
    auto it = pools->find(j.ObjID);
    if (it == pools->end() || it->second.empty()) {
      logger_.Warnf("could not get poolid for objid '{}'", j.ObjID);
      continue;
    }
    j.PoolID = it->second;
    // With three jobs of which the second has no pool, i is 2 and kept is 1 here, so the third
    // moves to slot 1 and resize(2) cuts the tail. The test avoids moving a job onto itself.
    if (kept != i) jobs[kept] = std::move(j);
    ++kept;
  }
  jobs.resize(kept);
  // The list may be empty by now, and Create is called all the same.
  if (Status st = facets_.jobs->Create(jobs); !st.ok()) return ErrorResponseDB(ctx, st);
  StatusOK(ctx);
}

void Service::deleteJobs(RequestContext& ctx) {
  std::vector<DeleteJob> jobs;
  if (!DecodeBody(ctx, DecodeDeleteJobListBody, &jobs)) return;
  // An empty list skips the facet and is answered as a success.
  if (!jobs.empty()) {
    if (Status st = facets_.worker->DeleteJobs(jobs); !st.ok()) return ErrorResponseDB(ctx, st);
  }
  StatusOK(ctx);
}

}  // namespace vesk::worker
