/*
 * Counts and times the worker's HTTP requests, queue tasks, purges, dependency failures and cache
 * lookups in one process-wide registry. The fixed series are made once and picked by enum value,
 * while a request series appears when a route first answers with a given status. Task outcomes
 * travel through a thread-local pointer: a TaskRun installs itself, code deeper in the call notes
 * outcomes on it, and its destructor writes the result. Routes must be added before requests are
 * observed, because the route table is read without a lock.
 */
#include "worker/util/worker_metrics.h"

#include <exception>

namespace vesk::worker {
namespace {

// Indexed by the numeric value of TaskKind, so the order must follow the enum: kStatSpace is 2 and
// picks "statSpace". The next three arrays pair with TaskOutcome, Dependency and CacheName in the
// same way.
constexpr const char* kKinds[] = {"purge", "deleteJobs", "statSpace", "unknown"};
constexpr const char* kOutcomes[] = {"success", "skipped", "failure", "invalid"};
constexpr const char* kDependencies[] = {"postgres", "redis", "influxdb", "store"};
constexpr const char* kCaches[] = {"object", "realm"};
constexpr size_t kNumKinds = std::size(kKinds);
constexpr size_t kNumOutcomes = std::size(kOutcomes);

// Families of the worker, with every fixed series made up front so that
// the update paths never look anything up.
struct Families {
  // Must stay the first member: the references below are initialised from it in declaration order.
  metrics::Registry registry;
  metrics::Family& requests = registry.AddCounter(
      "vesk_worker_http_requests_total",
      "HTTP requests answered, by route (\"other\" for no route) and status code.",
      {"route", "status"});
  metrics::Family& request_seconds = registry.AddHistogram(
      "vesk_worker_http_request_duration_seconds",
      "Time from a request's arrival until its answer was written, by route and status code.",
      {"route", "status"},
      {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  metrics::Family& tasks =
      registry.AddCounter("vesk_worker_tasks_total",
                          "Tasks taken from the queue, by kind and outcome.", {"kind", "outcome"});
  metrics::Family& task_seconds = registry.AddHistogram(
      "vesk_worker_task_duration_seconds", "Run time of tasks taken from the queue.",
      {"kind", "outcome"}, {0.001, 0.01, 0.1, 0.5, 1, 5, 10, 30, 60, 300, 900, 3600});
  metrics::Family& purges_locked = registry.AddCounter(
      "vesk_worker_purges_skipped_locked_total",
      "Purges skipped because another purge of the same object and bucket held the lock.");
  metrics::Family& dependency_failures = registry.AddCounter(
      "vesk_worker_dependency_failures_total",
      "Failed calls of PostgreSQL, Redis, InfluxDB and the storage backend.", {"dependency"});
  metrics::Family& cache_hits = registry.AddCounter(
      "vesk_worker_cache_hits_total", "Object ids found in a configuration cache.", {"cache"});
  metrics::Family& cache_misses =
      registry.AddCounter("vesk_worker_cache_misses_total",
                          "Object ids missing from a configuration cache.", {"cache"});

  // Filled by the constructor as [kind][outcome]; the pointers rely on the families' series
  // staying at a fixed address.
  metrics::Counter* task_count[kNumKinds][kNumOutcomes];
  metrics::Histogram* task_time[kNumKinds][kNumOutcomes];
  metrics::Counter& locked = purges_locked.counter();
  metrics::Counter* dependency[std::size(kDependencies)];
  metrics::Counter* hits[std::size(kCaches)];
  metrics::Counter* misses[std::size(kCaches)];

  Families() {
    for (size_t k = 0; k < kNumKinds; ++k) {
      for (size_t o = 0; o < kNumOutcomes; ++o) {
        task_count[k][o] = &tasks.counter({kKinds[k], kOutcomes[o]});
        task_time[k][o] = &task_seconds.histogram({kKinds[k], kOutcomes[o]});
      }
    }
    for (size_t d = 0; d < std::size(kDependencies); ++d) {
      dependency[d] = &dependency_failures.counter({kDependencies[d]});
    }
    for (size_t c = 0; c < std::size(kCaches); ++c) {
      hits[c] = &cache_hits.counter({kCaches[c]});
      misses[c] = &cache_misses.counter({kCaches[c]});
    }
  }
};

Families& F() {
  // The first caller builds the object, and concurrent first callers wait for it; it is never
  // deleted, so no destructor runs at exit.
  static Families* f = new Families();  // used by threads that outlive main
  return *f;
}

// The innermost TaskRun alive on this thread, or null outside a task.
thread_local TaskRun* current_task = nullptr;

}  // namespace

metrics::Registry& WorkerRegistry() { return F().registry; }

void NoteDependencyFailure(Dependency d) { F().dependency[static_cast<size_t>(d)]->Inc(); }

void NoteCacheLookup(CacheName c, size_t hits, size_t misses) {
  Families& f = F();
  if (hits > 0) f.hits[static_cast<size_t>(c)]->Inc(hits);
  if (misses > 0) f.misses[static_cast<size_t>(c)]->Inc(misses);
}

void NoteTaskOutcome(TaskOutcome o) {
  if (current_task) current_task->Note(o);
}

void NotePurgeLockHeld() {
  // Counts even when no task runs on this thread; only the outcome below is dropped then.
  F().locked.Inc();
  NoteTaskOutcome(TaskOutcome::kSkipped);
}

// Records how many exceptions are already in flight, so a run created during unwinding is not
// counted as failed because of them.
TaskRun::TaskRun()
    : start_(std::chrono::steady_clock::now()),
      exceptions_(std::uncaught_exceptions()),
      outer_(current_task) {
  current_task = this;
}

TaskRun::~TaskRun() {
  // Restoring the outer run requires nested runs to end in reverse order, on the thread that
  // created them.
  current_task = outer_;
  // Note keeps the heavier outcome, so kInvalid noted earlier survives an exception.
  if (std::uncaught_exceptions() > exceptions_) Note(TaskOutcome::kFailure);
  const auto k = static_cast<size_t>(kind_);
  const auto o = static_cast<size_t>(outcome_);
  Families& f = F();
  f.task_count[k][o]->Inc();
  f.task_time[k][o]->Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

RequestMetrics::RequestMetrics() { other_.label = "other"; }
RequestMetrics::~RequestMetrics() = default;

void RequestMetrics::AddRoute(std::string_view method, std::string_view path) {
  auto r = std::make_unique<Route>();
  r->method = method;
  r->label = path;
  // Routes sharing a path but differing in method share one vector; they are held by pointer
  // because their atomics cannot be moved.
  routes_[std::string(path)].push_back(std::move(r));
}

RequestMetrics::Slot& RequestMetrics::SlotFor(Route& r, int status) {
  // Status 404 maps to slot 304 and 599 to 499, while 0 or 600 fall into the last slot, 500.
  const size_t i = status >= 100 && status <= 599 ? static_cast<size_t>(status - 100) : kSlots - 1;
  // The acquire load pairs with the release store below, so a non-null pointer leads to a fully
  // written Slot.
  if (Slot* s = r.by_status[i].load(std::memory_order_acquire)) return *s;
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have made the slot while this one waited for the lock.
  if (Slot* s = r.by_status[i].load(std::memory_order_acquire)) return *s;
  const std::string code = i == kSlots - 1 ? "other" : std::to_string(status);
  Families& f = F();
  // A deque does not move its elements when it grows at the end, so published pointers stay valid.
  Slot& s = slots_.emplace_back(
      Slot{&f.requests.counter({r.label, code}), &f.request_seconds.histogram({r.label, code})});
  r.by_status[i].store(&s, std::memory_order_release);
  return s;
}

void RequestMetrics::Observe(std::string_view method, std::string_view path, int status,
                             std::chrono::nanoseconds latency) {
  Route* route = &other_;
  if (auto it = routes_.find(path); it != routes_.end()) {
    for (const auto& r : it->second) {
      // A known path with an unregistered method keeps the "other" route.
      if (r->method == method) route = r.get();
    }
  }
  Slot& s = SlotFor(*route, status);
  s.requests->Inc();
  s.latency->Observe(std::chrono::duration<double>(latency).count());
}

}  // namespace vesk::worker
