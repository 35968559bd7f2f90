// GET /metrics: the worker's metrics in the Prometheus text format, with the
// length of the task queue read from Redis at scrape time.
#include <fmt/format.h>

#include "worker/service/service.h"

namespace vesk::worker {

void Service::metrics(RequestContext& ctx) {
  // Asked first, so that a failure to ask is already counted in the text.
  Result<int64_t> queued = options_.queue_length ? options_.queue_length()
                           : store_              ? store_->QueueLength()
                                                 : Status(StatusCode::kUnavailable, "no queue");
  std::string body = WorkerRegistry().Expose();
  if (queued.ok()) {
    constexpr char kName[] = "vesk_worker_queue_length";
    metrics::WriteHeader(body, kName, "Tasks waiting in the queue VESK_WORKER_QUEUE.",
                         metrics::Type::kGauge);
    fmt::format_to(std::back_inserter(body), "{} {}\n", kName, *queued);
  }
  ctx.res.status = 200;
  ctx.res.set_content(std::move(body), metrics::kContentType);
}

}  // namespace vesk::worker
