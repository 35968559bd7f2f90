#include "worker/service/service.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>

#include "worker/store/vesk/utils.h"

namespace vesk::worker {

constexpr char kGroup[] = "/vesk-worker";
constexpr auto kShutdownDeadline = std::chrono::seconds(5);

// One thread per connection, as many as `max` at once (further connections
// wait to be taken). The state is shared with the threads, so a thread may
// finish after the queue itself is gone.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : state_(std::make_shared<State>()) { state_->max = max; }

  void enqueue(std::function<void()> fn) override {
    auto state = state_;
    {
      std::unique_lock<std::mutex> lock(state->mu);
      state->cv.wait(lock, [&] { return state->active < state->max; });
      ++state->active;
    }
    std::thread([state, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(state->mu);
      --state->active;
      state->cv.notify_all();
    }).detach();
  }

  // Waits for running connections, at most until the shutdown deadline.
  void shutdown() override { (void)WaitIdle(kShutdownDeadline); }

  bool WaitIdle(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, deadline, [&] { return state_->active == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t active = 0;
    size_t max = 0;
  };
  std::shared_ptr<State> state_;
};

namespace {

// When the current request began (for the request log).
thread_local std::chrono::steady_clock::time_point request_start;

}  // namespace

Service::Service(const Config& config, Logger logger)
    : Service(config, std::move(logger), Options()) {}

Service::Service(const Config& config, Logger logger, Options options)
    : config_(config), logger_(std::move(logger)), options_(std::move(options)) {
  auto db =
      std::make_unique<Database>(config_.DB, config_.Redis, config_.Influx, options_.database);
  store_ = std::make_unique<Store>(std::move(db), config_.VESK, logger_, options_.store);
  endpoint_ = fmt::format("{}:{}", config_.ServiceHost, config_.ServicePort);
}

Service::~Service() {
  if (server_ && !closing_) {
    closing_ = true;
    server_->stop();
  }
  if (serve_thread_.joinable()) serve_thread_.join();
  store_->Stop();
  for (std::thread& t : workers_) t.join();
  if (connections_ && !connections_->WaitIdle(kShutdownDeadline)) {
    // Connection threads still use the server: leave it to the process's end.
    (void)server_.release();
  }
}

Status Service::Open() {
  // The HTTP server and the Redis client write to sockets whose peer may have
  // gone; that must fail the write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  VESK_RETURN_IF_ERROR(store_->Connect());
  logger_.Info("service started");

  server_ = std::make_unique<httplib::Server>();
  auto connections = std::make_shared<ConnectionThreads>(options_.max_connections);
  connections_ = connections;
  // httplib owns (and deletes) what new_task_queue returns: hand it a proxy
  // so that the state stays with the service.
  struct Proxy : httplib::TaskQueue {
    std::shared_ptr<ConnectionThreads> target;
    void enqueue(std::function<void()> fn) override { target->enqueue(std::move(fn)); }
    void shutdown() override { target->shutdown(); }
  };
  server_->new_task_queue = [connections] {
    auto* p = new Proxy;
    p->target = connections;
    return p;
  };
  // SO_REUSEADDR only: with httplib's default SO_REUSEPORT a second
  // process could bind the same port and a taken port would go unnoticed.
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd_ = sock;
  });
  // Answers go out in more than one write: without TCP_NODELAY each
  // exchange waits for the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000);
  server_->set_read_timeout(10, 0);
  server_->set_write_timeout(10, 0);
  server_->set_payload_max_length(options_.max_body_bytes);
  setHandlers();

  for (int64_t n = 1; n <= config_.PurgeThreads; ++n) {
    workers_.emplace_back([this, n] { store_->ProcessQueue(static_cast<int>(n)); });
  }

  const std::string host = config_.ServiceHost.empty() ? "0.0.0.0" : config_.ServiceHost;
  if (config_.ServicePort == 0) {
    port_ = server_->bind_to_any_port(host);
  } else if (config_.ServicePort > 0 && config_.ServicePort <= 65535 &&
             server_->bind_to_port(host, static_cast<int>(config_.ServicePort))) {
    port_ = static_cast<int>(config_.ServicePort);
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    return Status(StatusCode::kUnavailable, fmt::format("listen tcp {}: cannot listen", endpoint_));
  }
  // httplib listens with a backlog of 5: clients that reconnect together
  // (their keep-alive connections end at the same request count) would find
  // the queue full and wait for SYN retransmits, a second or more. Listening
  // again on the bound socket only enlarges the queue.
  if (listen_fd_ >= 0) ::listen(listen_fd_, SOMAXCONN);
  serve_thread_ = std::thread([this] {
    server_->listen_after_bind();
    serve_ended_ = true;
    if (closing_) return;
    Status st(StatusCode::kUnavailable, "http server stopped unexpectedly");
    if (options_.on_server_failure) {
      options_.on_server_failure(st);
      return;
    }
    logger_.Errorf("{}", st.message());
    std::_Exit(1);
  });
  // stop() only reaches a server that runs: wait for it, so that a Close
  // right after Open cannot leave the server accepting forever.
  while (!server_->is_running() && !serve_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Status::OK();
}

Status Service::Close() {
  logger_.Info("service stopped");
  if (server_) {
    closing_ = true;
    server_->stop();
    // listen_after_bind returns once the connections have ended (or the
    // connection threads' own deadline has passed).
    const auto deadline =
        std::chrono::steady_clock::now() + kShutdownDeadline + std::chrono::seconds(1);
    while (!serve_ended_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!serve_ended_ || !connections_->WaitIdle(std::chrono::milliseconds(0))) {
      return Status(StatusCode::kCancelled, "context deadline exceeded");
    }
    serve_thread_.join();
  }
  return store_->Close();
}

void Service::Route(const char* method, const std::string& path, Handler h) {
  auto fn = [this, h](const httplib::Request& req, httplib::Response& res) {
    RequestContext ctx{req, res};
    (this->*h)(ctx);
  };
  const std::string full = kGroup + path;
  if (std::string_view(method) == "GET") {
    server_->Get(full, fn);
  } else {
    server_->Post(full, fn);
  }
}

void Service::setHandlers() {
  server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    request_start = std::chrono::steady_clock::now();
    TakeNotedFailure();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Answers that no handler wrote (unknown routes, unreadable requests,
  // bodies over the limit) get the JSON shape too.
  server_->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        RequestContext ctx{req, res};
        errorResponse(ctx, res.status, nullptr, Status::OK());
        return httplib::Server::HandlerResponse::Handled;
      }));
  server_->set_exception_handler(
      [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logger_.WithField("path", req.path).Errorf("recovered from panic: {}", what);
        RequestContext ctx{req, res};
        errorResponse(ctx, 500, nullptr, Status(StatusCode::kUnknown, what));
      });
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    const auto latency = request_start.time_since_epoch().count() == 0
                             ? std::chrono::nanoseconds(0)
                             : std::chrono::steady_clock::now() - request_start;
    request_start = {};
    Logger entry = logger_.WithField("method", req.method)
                       .WithField("path", req.path)
                       .WithField("status", res.status)
                       .WithField("latency", FormatDuration(latency))
                       .WithField("client", req.remote_addr);
    const std::string failure = TakeNotedFailure();
    if (!failure.empty()) entry = entry.WithField("error", failure);
    entry.Info("request");
  });

  Route("POST", "/job", &Service::createJobs);
  Route("POST", "/job/delete", &Service::deleteJobs);
  Route("POST", "/purge", &Service::purge);
  Route("POST", "/statSpace", &Service::statSpace);
  Route("POST", "/reportBandwidth", &Service::reportBandwidth);
  Route("POST", "/statBandwidth", &Service::statBandwidth);
  Route("GET", "/listBuckets", &Service::listBuckets);
  Route("POST", "/createPool", &Service::createPool);
  Route("GET", "/health", &Service::checkHealth);
}

}  // namespace vesk::worker
