/*
 * Runs the worker's HTTP service and its background queue threads, from Open to Close. Open
 * connects the lifecycle facet, fills the route table, starts the queue threads and only then
 * binds the port and starts the accept thread. A request reaches Dispatch on its connection's
 * thread, which looks up the handler by exact method and path; LogRequest follows once the answer
 * is written. The table is filled before the accept thread starts and only read afterwards, so
 * lookups take no lock. Shutdown rests on two flags: `stopping_` turns readiness off, and
 * `closing_` tells the accept thread that its end was asked for.
 */
#include "worker/service/service.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "worker/store/vesk/utils.h"

namespace vesk::worker {

constexpr char kGroup[] = "/vesk-worker";
constexpr char kMetricsPath[] = "/metrics";
// Bounds the destructor's wait for connections; Close uses `options_.stop_deadline` instead.
constexpr auto kShutdownDeadline = std::chrono::seconds(5);

namespace {

// Every connection the server may hold is a descriptor, and the usual soft
// limit (1024) is below them: past it accept fails and the probes wait in
// the backlog with everyone else. Raised as far as the hard limit allows.
void RaiseDescriptorLimit(size_t connections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  // Databases, the store's connections, the listener and some to spare.
  const rlim_t want = static_cast<rlim_t>(connections) + 512;
  if (lim.rlim_cur >= want) return;
  // With the default 1024 + 16 connections `want` is 1552: a hard limit of 4096 gives 1552, one of
  // 1200 gives 1200. The hard limit is written back as it was read.
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

Service::Service(const Config& config, Logger logger)
    : Service(config, std::move(logger), Options()) {}

Service::Service(const Config& config, Logger logger, Options options)
    : config_(config), logger_(std::move(logger)), options_(std::move(options)) {
  auto db =
      std::make_unique<Database>(config_.DB, config_.Redis, config_.Influx, options_.database);
  store_ = std::make_unique<Store>(std::move(db), config_.VESK, logger_, options_.store);
  facets_ = store_->facets();
  endpoint_ = fmt::format("{}:{}", config_.ServiceHost, config_.ServicePort);
}

// `store_` stays null here, so /metrics leaves out the queue length unless the options supply
// `queue_length`.
Service::Service(const Config& config, Logger logger, Facets facets, Options options)
    : config_(config), logger_(std::move(logger)), options_(std::move(options)), facets_(facets) {
  endpoint_ = fmt::format("{}:{}", config_.ServiceHost, config_.ServicePort);
}

Service::~Service() {
  // After Close this is skipped, as `closing_` is already set. Otherwise the flag must be set
  // before Stop, or the accept thread would take its own end for a failure.
  if (server_ && !closing_) {
    closing_ = true;
    server_->Stop();
  }
  if (serve_thread_.joinable()) serve_thread_.join();
  // Must come before the joins, which have no time limit: the queue threads are told to stop
  // first.
  facets_.lifecycle->Stop();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (server_ && !server_->WaitIdle(kShutdownDeadline)) {
    // Connection threads still run handlers on this service: leave what they
    // use to the process's end.
    (void)server_.release();
    (void)store_.release();
  }
}

Status Service::Open() {
  // The HTTP server and the Redis client write to sockets whose peer may have
  // gone; that must fail the write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // A failed connect returns before a server or any thread exists.
  VESK_RETURN_IF_ERROR(facets_.lifecycle->Connect());
  logger_.Info("service started");

  setHandlers();
  HttpServerOptions http = options_.http;
  if (!http.reserved_for) {
    http.reserved_for = [](std::string_view method, std::string_view path) {
      return method == "GET" && (IsProbe(std::string(path)) || path == kMetricsPath);
    };
  }
  // Done before the server can accept, and while `http` still holds its values: it is moved from
  // just below.
  RaiseDescriptorLimit(http.max_connections + http.reserved_connections);
  // The callbacks hold `this` and run on detached connection threads, which is why the destructor
  // waits for those to finish.
  server_ = std::make_unique<HttpServer>(
      std::move(http), [this](const HttpRequest& req, HttpResponse& res) { Dispatch(req, res); },
      [](const HttpRequest& req, HttpResponse& res) {
        RequestContext ctx{req, res};
        errorResponse(ctx, res.status, nullptr, Status::OK());
      },
      [this](const HttpRequest& req, const HttpResponse& res, std::chrono::nanoseconds latency) {
        LogRequest(req, res, latency);
      });

  setProbes();
  // Queue threads are numbered from 1; a count of zero or less starts none.
  for (int64_t n = 1; n <= config_.PurgeThreads; ++n) {
    {
      std::lock_guard<std::mutex> lock(workers_mu_);
      // Counted here and not inside the thread, so that WaitWorkers cannot see zero while a thread
      // has yet to begin.
      ++workers_running_;
    }
    workers_.emplace_back([this, n] {
      facets_.worker->ProcessQueue(static_cast<int>(n));
      std::lock_guard<std::mutex> lock(workers_mu_);
      --workers_running_;
      workers_cv_.notify_all();
    });
  }

  const std::string host = config_.ServiceHost.empty() ? "0.0.0.0" : config_.ServiceHost;
  // Checked before the cast to int, which could narrow a larger value into a valid port. Port 0
  // passes and takes a free one, which `port_` then reports.
  const bool port_ok = config_.ServicePort >= 0 && config_.ServicePort <= 65535;
  if (!port_ok || !server_->Bind(host, static_cast<int>(config_.ServicePort)).ok()) {
    return Status(StatusCode::kUnavailable, fmt::format("listen tcp {}: cannot listen", endpoint_));
  }
  port_ = server_->port();
  serve_thread_ = std::thread([this] {
    server_->Serve();
    serve_ended_ = true;
    // Serve returns both after Stop and when its poll fails; `closing_` tells the two apart.
    if (closing_) return;
    Status st(StatusCode::kUnavailable, "http server stopped unexpectedly");
    if (options_.on_server_failure) {
      options_.on_server_failure(st);
      return;
    }
    logger_.Errorf("{}", st.message());
    // Ends the process without running destructors, one of which would try to join this very
    // thread.
    std::_Exit(1);
  });
  return Status::OK();
}

Status Service::Close() {
  logger_.Info("service stopped");
  // One deadline covers both waits: if it is 10 s and the requests take 4 s, the queue threads
  // have 6 s left.
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_deadline;
  stopping_ = true;
  // The background threads end their current step (handing back what is
  // left of their task) while the requests in flight are answered.
  facets_.lifecycle->Stop();
  bool requests_done = true;
  if (server_) {
    closing_ = true;
    server_->Stop();
    serve_thread_.join();
    // If the time is already spent the duration is negative, and WaitIdle just reports whether any
    // connection remains.
    requests_done = server_->WaitIdle(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
  }
  const bool workers_done = WaitWorkers(deadline);
  // Returns before the lifecycle is closed, since what still runs may be using it. When both kinds
  // are late, the message names the requests.
  if (!requests_done || !workers_done) {
    return Status(StatusCode::kCancelled,
                  fmt::format("context deadline exceeded: {} still running after {}",
                              !requests_done ? "requests" : "background tasks",
                              FormatDuration(options_.stop_deadline)));
  }
  // The count is zero, so each thread has left ProcessQueue and these joins are short.
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  return facets_.lifecycle->Close();
}

bool Service::WaitWorkers(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(workers_mu_);
  return workers_cv_.wait_until(lock, deadline, [&] { return workers_running_ == 0; });
}

// Puts the path under the group, so "/job" is served as "/vesk-worker/job", and registers the same
// full path with the request metrics.
void Service::Route(const char* method, const std::string& path, Handler h) {
  routes_[{method, kGroup + path}] = h;
  request_metrics_.AddRoute(method, kGroup + path);
}

void Service::Dispatch(const HttpRequest& req, HttpResponse& res) {
  // Drops a failure noted earlier, so that it is not logged against this request.
  TakeNotedFailure();
  RequestContext ctx{req, res};
  // Only the methods in the table: HEAD on a GET route is not found either.
  auto it = routes_.find({req.method, req.path});
  if (it == routes_.end()) {
    res.status = 404;
    errorResponse(ctx, 404, nullptr, Status::OK());
    return;
  }
  // An exception that escaped would leave the connection's thread function and terminate the
  // process.
  try {
    (this->*(it->second))(ctx);
  } catch (const std::exception& e) {
    logger_.WithField("path", req.path).Errorf("recovered from panic: {}", e.what());
    errorResponse(ctx, 500, nullptr, Status(StatusCode::kUnknown, e.what()));
  } catch (...) {
    logger_.WithField("path", req.path).Errorf("recovered from panic: {}", "unknown exception");
    errorResponse(ctx, 500, nullptr, Status(StatusCode::kUnknown, "unknown exception"));
  }
}

void Service::LogRequest(const HttpRequest& req, const HttpResponse& res,
                         std::chrono::nanoseconds latency) {
  // Observed before the level check, so requests that are not logged still count. Refused requests
  // come here too, perhaps with an empty method and path.
  request_metrics_.Observe(req.method, req.path, res.status, latency);
  // Scrapers and probes call every few seconds; their lines would drown the
  // others.
  const Level level = req.path == kMetricsPath || IsProbe(req.path) ? Level::kDebug : Level::kInfo;
  // The noted failure is taken even when no line is written, so that it does not linger for a
  // later request.
  if (!logger_.Enabled(level)) {
    (void)TakeNotedFailure();
    return;
  }
  std::vector<Logger::FieldText> fields = {{"method", req.method, false},
                                           {"path", req.path, false},
                                           {"status", std::to_string(res.status), true},
                                           {"latency", FormatDuration(latency), false},
                                           {"client", req.remote_addr, false}};
  std::string failure = TakeNotedFailure();
  if (!failure.empty()) fields.push_back({"error", std::move(failure), false});
  logger_.WithFields(std::move(fields)).Log(level, "request");
}

void Service::setHandlers() {
  Route("POST", "/job", &Service::createJobs);
  Route("POST", "/job/delete", &Service::deleteJobs);
  Route("POST", "/purge", &Service::purge);
  Route("POST", "/statSpace", &Service::statSpace);
  Route("POST", "/reportBandwidth", &Service::reportBandwidth);
  Route("POST", "/statBandwidth", &Service::statBandwidth);
  Route("GET", "/listBuckets", &Service::listBuckets);
  Route("POST", "/createPool", &Service::createPool);
  Route("GET", "/health", &Service::checkHealth);
  // Set without Route to keep the path outside the group: the reserved connections and LogRequest
  // compare against the bare "/metrics".
  routes_[{"GET", kMetricsPath}] = &Service::metrics;
  request_metrics_.AddRoute("GET", kMetricsPath);
}

}  // namespace vesk::worker
