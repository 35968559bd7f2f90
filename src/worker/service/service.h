#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vesk/base/status.h"
#include "worker/config/config.h"
#include "worker/service/errors.h"
#include "worker/service/http_server.h"
#include "worker/store/vesk/store.h"
#include "worker/util/logger.h"
#include "worker/util/worker_metrics.h"

namespace vesk::worker {

// Decodes the request body into *out; when it is absent or does not decode,
// answers with the bad-request shape naming "input json" (413 for a body
// past a bound of the decoder) and returns false.
template <typename T>
bool DecodeBody(RequestContext& ctx, Status (*decode)(const Json&, T*), T* out) {
  Result<Json> j = ParseJson(ctx.req.body);
  Status st = j.ok() ? decode(*j, out) : j.status();
  if (st.ok()) return true;
  ErrorResponseDecoding(ctx, st);
  return false;
}

// The same with a decoder that reads the body text itself.
template <typename T>
bool DecodeBody(RequestContext& ctx, Result<T> (*decode)(std::string_view), T* out) {
  Result<T> r = decode(ctx.req.body);
  if (r.ok()) {
    *out = std::move(*r);
    return true;
  }
  ErrorResponseDecoding(ctx, r.status());
  return false;
}

// The worker's HTTP service under "/vesk-worker": configuration, the store's
// facets and the server. New (the constructor) opens nothing; Open connects,
// starts the background threads and serves; Close stops serving and closes
// the databases. Open and Close are called once each, from one thread.
class Service {
 public:
  struct Options {
    Store::Options store;
    Database::Options database;
    // Called (from the server's thread) when the HTTP server stops on its own
    // after Open; by default the failure is logged and the process exits 1.
    std::function<void(const Status&)> on_server_failure;
    // Sizes, time limits and the connection caps of the HTTP server. Unless
    // set, the reserved places serve GET /livez, /readyz and /metrics.
    HttpServerOptions http;
    // Close lets requests in flight and the background threads' current
    // steps end within this (below the 30 s a Kubernetes pod is given).
    std::chrono::milliseconds stop_deadline{20000};
    // How long /readyz waits for the dependencies, all of them together.
    std::chrono::milliseconds readiness_timeout{2000};
    // The length of the task queue, read at each scrape of /metrics; the
    // service's own Store asks Redis when unset. A failure leaves the gauge
    // out of the scrape.
    std::function<Result<int64_t>()> queue_length;
  };

  // Builds the worker's own Store over the databases of the configuration.
  Service(const Config& config, Logger logger);
  Service(const Config& config, Logger logger, Options options);
  // Works through the given facets (options.store and options.database are
  // not used); they must outlive the service.
  Service(const Config& config, Logger logger, Facets facets, Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Status Open();
  Status Close();

  // The port the service listens on (the chosen one when ServicePort is 0).
  int port() const { return port_; }
  // The service's own Store (only when it built one).
  Store& store() { return *store_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  using Handler = void (Service::*)(RequestContext& ctx);

  void setHandlers();
  // The probes beside the route group: /livez and /readyz.
  void setProbes();
  static bool IsProbe(const std::string& path);
  void Route(const char* method, const std::string& path, Handler h);
  // Runs the handler of the request's route (404 for none).
  void Dispatch(const HttpRequest& req, HttpResponse& res);
  void LogRequest(const HttpRequest& req, const HttpResponse& res,
                  std::chrono::nanoseconds latency);

  void createJobs(RequestContext& ctx);
  void deleteJobs(RequestContext& ctx);
  void purge(RequestContext& ctx);
  void statSpace(RequestContext& ctx);
  void reportBandwidth(RequestContext& ctx);
  void statBandwidth(RequestContext& ctx);
  void listBuckets(RequestContext& ctx);
  void createPool(RequestContext& ctx);
  void checkHealth(RequestContext& ctx);
  void livez(RequestContext& ctx);
  void readyz(RequestContext& ctx);
  // Waits until every background thread has returned, at most until
  // `deadline`.
  bool WaitWorkers(std::chrono::steady_clock::time_point deadline);
  // GET /metrics, beside the route group.
  void metrics(RequestContext& ctx);

  const Config& config_;
  Logger logger_;
  Options options_;
  std::unique_ptr<Store> store_;  // when the service built its own
  Facets facets_;
  std::string endpoint_;
  // Routes by method and path.
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  RequestMetrics request_metrics_;
  std::unique_ptr<HttpServer> server_;
  std::thread serve_thread_;
  std::vector<std::thread> workers_;
  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  int workers_running_ = 0;
  // Set from the first moment of Close: /readyz answers 503.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> serve_ended_{false};
  int port_ = 0;
};

}  // namespace vesk::worker
