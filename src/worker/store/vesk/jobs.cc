// The chunk job registry: one InfluxDB point per registered chunk.
#include <fmt/format.h>

#include "worker/db/influx.h"
#include "worker/store/vesk/store.h"
#include "worker/store/vesk/utils.h"

namespace vesk::worker {
namespace {

Status AppendJobPoint(const Job& j, std::string* batch) {
  LinePoint p(batch, "jobs");
  VESK_RETURN_IF_ERROR(p.Tag("codec", fmt::format_int(j.Codec).str()));
  VESK_RETURN_IF_ERROR(p.Tag("location", j.Location));
  VESK_RETURN_IF_ERROR(p.Tag("objid", j.ObjID));
  VESK_RETURN_IF_ERROR(p.Tag("poolid", j.PoolID));
  VESK_RETURN_IF_ERROR(p.Tag("realmid", j.RealmId));
  VESK_RETURN_IF_ERROR(p.Tag("stream", fmt::format_int(j.Stream).str()));
  p.Finish("size", j.Size, j.Timestamp);
  return Status::OK();
}

}  // namespace

Status Store::Create(const JobList& jobs) {
  std::string lines;
  lines.reserve(jobs.size() * 128);
  for (const Job& j : jobs) {
    if (Status st = AppendJobPoint(j, &lines); !st.ok()) {
      return st.WithContext(
          fmt::format("create point for objid '{}' ts '{}'", j.ObjID, j.Timestamp));
    }
  }
  Status st = db_->Influx().Write(db_->influxconf().Database, "autogen", "s", lines);
  // A write that dropped only points older than the retention policy allows
  // counts as success: InfluxDB keeps the other points of the batch.
  if (st.ok() || st.store_code() == kPointsBeyondRetention) return Status::OK();
  return st.WithContext("write points");
}

Status Store::Delete(const std::vector<DeleteJob>& jobs) {
  for (const DeleteJob& j : jobs) {
    if (j.To == 0) {
      logger_.WithField("objid", j.ObjID)
          .WithField("stream", j.Stream)
          .WithField("location", j.Location)
          .Warn("delete job has empty 'to' field");
      continue;
    }
    // Every value reaches the statement as a bound parameter; tag values are
    // compared as strings.
    std::string q =
        "DELETE FROM jobs WHERE time <= $to AND objid = $objid AND stream = $stream "
        "AND location = 'local'";
    Json params = {
        {"to", strTimeUnix(j.To)}, {"objid", j.ObjID}, {"stream", std::to_string(j.Stream)}};
    if (j.From > 0) {
      q += " AND time >= $from";
      params["from"] = strTimeUnix(j.From);
    }
    InfluxQueryResult r = influxQuery(db_->Influx(), db_->influxconf().Database, q, params);
    if (!r.status.ok()) return r.status;
  }
  return Status::OK();
}

}  // namespace vesk::worker
