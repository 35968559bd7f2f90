// Handlers of bandwidth reporting.
#include "worker/models/bandwidth.h"

#include "worker/service/service.h"

namespace vesk::worker {

void Service::reportBandwidth(RequestContext& ctx) {
  BandwidthReport r;
  if (!DecodeBody(ctx, DecodeBandwidthReport, &r)) return;
  // An empty Stat skips Report, yet the sender still gets the plain 200.
  if (!r.Stat.empty()) {
    if (Status st = facets_.bandwidth->Report(&r); !st.ok()) {
      // Leaving here matters: StatusOK would replace the 500 answer, since both writers set status
      // and body afresh.
      return ErrorResponseDB(ctx, st.WithContext("report bandwidth"));
    }
  }
  StatusOK(ctx);
}

void Service::statBandwidth(RequestContext& ctx) {
  if (Status st = facets_.bandwidth->Stat(); !st.ok()) {
    return ErrorResponseDB(ctx, st.WithContext("stat bandwidth"));
  }
  StatusOK(ctx);
}

}  // namespace vesk::worker
