// Handlers of the task queue, the buckets and the health check.
#include "worker/models/worker.h"

#include "worker/service/service.h"

namespace vesk::worker {

void Service::purge(RequestContext& ctx) {
  PurgeRequest r;
  if (!DecodeBody(ctx, DecodePurgeRequest, &r)) return;
  // The checks stop at the first missing field and pass Status::OK(), as there is no underlying
  // error, only a field name to report.
  if (r.Bucket.empty()) return ErrorResponseParams(ctx, Status::OK(), {"bucket"});
  if (r.ObjID.empty()) return ErrorResponseParams(ctx, Status::OK(), {"objid"});
  // Zero counts as absent here, while TimestampFrom is handed on as decoded, zero included.
  if (r.TimestampTo == 0) return ErrorResponseParams(ctx, Status::OK(), {"utc_to"});
  Status st = facets_.worker->PurgeCloudContent(r.ObjID, r.Bucket, r.TimestampFrom, r.TimestampTo);
  if (!st.ok()) return ErrorResponseDB(ctx, st.WithContext("purge"));
  StatusOK(ctx);
}

void Service::statSpace(RequestContext& ctx) {
  StatSpaceRequest r;
  if (!DecodeBody(ctx, DecodeStatSpaceRequest, &r)) return;
  if (r.ObjIDs.empty()) return ErrorResponseParams(ctx, Status::OK(), {"objids"});
  if (Status st = facets_.worker->StatSpace(r.ObjIDs); !st.ok()) {
    return ErrorResponseDB(ctx, st.WithContext("statSpace"));
  }
  StatusOK(ctx);
}

void Service::listBuckets(RequestContext& ctx) {
  Result<Names> buckets = facets_.worker->ListBuckets();
  if (!buckets.ok()) return ErrorResponseDB(ctx, buckets.status().WithContext("list buckets"));
  // Having no buckets is answered as null, not as an empty array.
  StatusOK(ctx, "buckets", buckets->empty() ? Json(nullptr) : Json(*buckets));
}

void Service::createPool(RequestContext& ctx) {
  CreatePoolRequest r;
  if (!DecodeBody(ctx, DecodeCreatePoolRequest, &r)) return;
  // The facet rounds the hours up to whole days, so a TTLHours of 25 gives a bucket whose objects
  // live 2 days.
  Result<std::string> bucket = facets_.worker->CreatePool(r.TTLHours);
  if (!bucket.ok()) return ErrorResponseDB(ctx, bucket.status().WithContext("create pool"));
  StatusOK(ctx, "bucket", Json(*bucket));
}

void Service::checkHealth(RequestContext& ctx) {
  const std::string checkid = ctx.req.get_param_value("checkid");
  if (Status st = facets_.health->CheckHealth(); !st.ok()) return ErrorResponseDB(ctx, st);
  // The success answer carries an empty error and returns the caller's checkid; a failed check has
  // already left through ErrorResponseDB.
  StatusOKBody(ctx, Json{{"error", ""}, {"checkid", checkid}});
}

}  // namespace vesk::worker
