#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "worker/util/metrics.h"

namespace vesk::worker {

// The worker's metrics, all in one process-wide registry (names start with
// vesk_worker_). Every function here is safe for concurrent use and cheap
// enough for the request path: series are made once and then only counted.
metrics::Registry& WorkerRegistry();

enum class TaskKind { kPurge, kDeleteJobs, kStatSpace, kUnknown };
// Ordered by weight: a task reports the heaviest outcome noted during it.
enum class TaskOutcome { kSuccess, kSkipped, kFailure, kInvalid };
enum class Dependency { kPostgres, kRedis, kInfluxDB, kStore };
enum class CacheName { kObject, kRealm };

// A failed call of a database or of the storage backend.
void NoteDependencyFailure(Dependency d);
// One lookup of a configuration cache: how many ids it held and lacked.
void NoteCacheLookup(CacheName c, size_t hits, size_t misses);
// Notes an outcome for the task that runs on this thread (nothing when none
// does).
void NoteTaskOutcome(TaskOutcome o);
// A purge that did not run because another one holds its lock (also the
// outcome "skipped" of the current task).
void NotePurgeLockHeld();

// Times one task taken from the queue; when it goes out of scope the task is
// counted by kind and outcome (success unless something heavier was noted
// on this thread meanwhile, failure when an exception leaves the scope).
class TaskRun {
 public:
  TaskRun();
  ~TaskRun();
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  void set_kind(TaskKind k) { kind_ = k; }
  void Note(TaskOutcome o) {
    if (o > outcome_) outcome_ = o;
  }

 private:
  TaskKind kind_ = TaskKind::kUnknown;
  TaskOutcome outcome_ = TaskOutcome::kSuccess;
  std::chrono::steady_clock::time_point start_;
  int exceptions_;
  TaskRun* outer_;
};

// Requests by route and status with their latency. Routes are added before
// serving starts; afterwards Observe only reads the route table, and takes
// a lock only the first time a route answers with a given status. A request
// matching no route counts under the route "other", so the number of series
// stays bounded whatever clients send.
class RequestMetrics {
 public:
  RequestMetrics();
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  void AddRoute(std::string_view method, std::string_view path);
  void Observe(std::string_view method, std::string_view path, int status,
               std::chrono::nanoseconds latency);

 private:
  struct Slot {
    metrics::Counter* requests;
    metrics::Histogram* latency;
  };
  // Statuses 100..599, then one slot for anything else.
  static constexpr size_t kSlots = 501;
  struct Route {
    std::string method;
    std::string label;
    std::array<std::atomic<Slot*>, kSlots> by_status{};
  };
  Slot& SlotFor(Route& r, int status);

  std::map<std::string, std::vector<std::unique_ptr<Route>>, std::less<>> routes_;
  Route other_;
  std::mutex mu_;
  std::deque<Slot> slots_;
};

}  // namespace vesk::worker
