// The probes beside the route group, for the orchestrator: /livez says the
// process serves, /readyz that every dependency answers.
#include "worker/service/service.h"

namespace vesk::worker {
namespace {

constexpr char kLivez[] = "/livez";
constexpr char kReadyz[] = "/readyz";

}  // namespace

bool Service::IsProbe(const std::string& path) { return path == kLivez || path == kReadyz; }

void Service::setProbes() {
  routes_[{"GET", kLivez}] = &Service::livez;
  routes_[{"GET", kReadyz}] = &Service::readyz;
  request_metrics_.AddRoute("GET", kLivez);
  request_metrics_.AddRoute("GET", kReadyz);
}

// Touches no dependency: an outage of one must not get the process
// restarted.
void Service::livez(RequestContext& ctx) { StatusOKBody(ctx, Json{{"status", "ok"}}); }

// 200 {"status":"ready"}; 503 {"status":"not ready","failing":[names],
// "errors":{name:message}} when a dependency fails or does not answer in
// time, and 503 {"status":"stopping"} once the service is being closed.
void Service::readyz(RequestContext& ctx) {
  if (stopping_) {
    return errorResponse(ctx, 503, Json{{"status", "stopping"}},
                         Status(StatusCode::kUnavailable, "stopping"));
  }
  Json failing = Json::array();
  Json errors = Json::object();
  std::string noted;
  for (const Readiness& r : facets_.health->CheckReadiness(options_.readiness_timeout)) {
    if (r.status.ok()) continue;
    failing.push_back(r.name);
    errors[r.name] = r.status.message();
    noted += (noted.empty() ? "" : "; ") + r.name + ": " + r.status.message();
  }
  if (failing.empty()) return StatusOKBody(ctx, Json{{"status", "ready"}});
  errorResponse(ctx, 503, Json{{"status", "not ready"}, {"failing", failing}, {"errors", errors}},
                Status(StatusCode::kUnavailable, noted));
}

}  // namespace vesk::worker
