#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/env.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/store_options.h"
#include "worker/config/config.h"
#include "worker/db/database.h"
#include "worker/store/store.h"
#include "worker/util/logger.h"

namespace vesk::worker {

// Redis keys of the worker.
inline constexpr char kQueueKey[] = "VESK_WORKER_QUEUE";
inline constexpr char kJobsKey[] = "VESK_WORKER_JOBS";
inline constexpr char kStatKeyPrefix[] = "stat:";
inline constexpr char kRealmUsageKeyPrefix[] = "realmstreamusg:";
inline constexpr char kRealmPeriodStartKey[] = "realmstreamusg:periodstart:";

// Object id -> descriptor, each entry counting for one minute after it was
// stored. Safe for concurrent use.
class ObjectCache {
 public:
  explicit ObjectCache(const Clock& clock) : clock_(clock) {}
  // Each descriptor is stored into its entry in place.
  void set(const ObjectMap& objects);
  void set(const std::vector<ObjectDescriptor>& descriptors);
  std::map<std::string, ObjectDescriptor> get(const std::vector<std::string>& ids) const;

 private:
  void Put(const std::string& id, const ObjectDescriptor& d, Time now);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, ObjectDescriptor> entries_;
};

// Object id -> realm id; entries never expire. Safe for concurrent use.
class RealmCache {
 public:
  void set(const std::string& objid, const std::string& realm);
  // "" when absent.
  std::string get(const std::string& objid) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

// While alive, the storage backend's diagnostics raised on this thread are
// logged through `log`, the context of the task the thread runs (scopes
// nest).
class DiagnosticsScope {
 public:
  explicit DiagnosticsScope(const Logger& log);
  ~DiagnosticsScope();
  DiagnosticsScope(const DiagnosticsScope&) = delete;
  DiagnosticsScope& operator=(const DiagnosticsScope&) = delete;

  // The innermost scope's logger on this thread; null outside every scope.
  static const Logger* Current();

 private:
  const Logger* outer_;
};

// The worker's data access, shared by every HTTP handler and worker thread:
// the databases, the storage backend and the logger. Written only while the
// service starts; the facets it hands out are views of this one object.
class Store final : public Jobs,
                    public Conf,
                    public Worker,
                    public Bandwidth,
                    public HealthChecker,
                    public Lifecycle {
 public:
  // Options that are not settings of the installation.
  struct Options {
    const Clock* clock = &SystemClock();
    // Read by New of the storage library (STORAGE_MEDIA_TYPE, ...).
    EnvLookup env = ProcessEnv();
    // Pause of a worker thread between two passes over the queue.
    std::chrono::milliseconds poll_interval{5000};
    // How long a thread keeps its bucket list before listing again
    // (measured on `clock`).
    std::chrono::seconds bucket_list_ttl{30 * 60};
    // Waits between two attempts to release a purge lock; unset: the
    // thread sleeps. Tests note the pauses instead of taking them.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Makes the storage backend from the environment and the options the
    // store passes (its diagnostics sink); New of the storage library when
    // unset.
    std::function<Result<std::unique_ptr<Iface>>(const EnvLookup&, const StoreOptions&)>
        new_storage;
  };

  Store(std::unique_ptr<Database> db, const VESKConfig& vesk_conf, Logger logger, Options options);
  ~Store() override;

  // Connects the databases, then creates the storage backend (New).
  Status Connect() override;
  Status Close() override;
  // Pings InfluxDB as at start-up.
  Status CheckHealth() override;
  // PostgreSQL, Redis, InfluxDB and the storage backend, checked at once.
  std::vector<Readiness> CheckReadiness(std::chrono::milliseconds timeout) override;
  // Makes every ProcessQueue loop return after its current pass; a running
  // purge or delete-jobs task hands the rest of its work back to the queue
  // at its next stream or entry.
  void Stop() override;

  Jobs& jobs() { return *this; }
  Conf& conf() { return *this; }
  Worker& worker() { return *this; }
  Bandwidth& bandwidth() { return *this; }
  Facets facets() { return {this, this, this, this, this, this}; }

  Database& db() { return *db_; }
  Iface& VESK() { return *vesk_; }
  const Logger& logger() const { return logger_; }
  const std::string& projectID() const { return vesk_conf_.projectID(); }

  // Jobs
  Status Create(const JobList& jobs) override;
  Status Delete(const std::vector<DeleteJob>& jobs) override;

  // Conf
  Result<Object> GetObject(const std::string& objid, bool with_attributes) override;
  Result<ObjectMap> GetObjects(const ObjectSelector& sel, bool with_attributes) override;
  Result<ObjAttr> GetObjectAttributes(const ObjectSelector& sel) override;
  std::map<std::string, ObjectDescriptor> GetObjectDescriptors(
      const std::vector<std::string>& ids) override;
  Result<RealmsMap> GetRealmsMap(const std::vector<std::string>& ids) override;
  Result<StoragePoolMap> GetStoragePoolsMap(const ObjectSelector& sel) override;

  // Worker
  Status queueTask(const WorkerTask& task) override;
  Status PurgeCloudContent(const std::string& objid, const std::string& bucket, int64_t from,
                           int64_t to) override;
  Status DeleteJobs(const std::vector<DeleteJob>& jobs) override;
  Status StatSpace(const std::vector<std::string>& objids) override;
  Result<Names> ListBuckets() override;
  Result<std::string> CreatePool(int64_t ttl_hours) override;
  void ProcessQueue(int n) override;
  // LLEN of the queue, asked with a short time-out.
  Result<int64_t> QueueLength();

  // Bandwidth
  Status Report(const BandwidthReport* report) override;
  Status Stat() override;

  // The three task bodies, run by ProcessQueue with the pass's log context.
  void RunPurge(PurgeTask task, const Names& buckets, Logger log);
  void RunDeleteJobs(const DeleteJobsTask& task, const Logger& log);
  void RunStatSpace(const StatSpaceTask& task, const Logger& log);

 private:
  // Handles one element taken from the queue.
  void RunTask(const std::string& text, const Names& buckets, const Logger& log);
  // Sleeps for the poll interval; false when told to stop.
  bool Pause();
  bool Stopping();
  // Puts a task back at the head of the queue for another thread or
  // instance; a failure is logged with the task's text.
  void HandBack(const std::string& task, const Logger& log);
  // The walk over the streams of a purge that holds its lock; returns the
  // streams left when told to stop (empty when all are done).
  std::vector<int64_t> PurgeStreams(const PurgeTask& task, const Logger& log);
  // Deletes the chunks of one stream of the window, call after call;
  // false when told to stop before the stream was done.
  bool PurgeStream(const PurgeTask& task, int64_t stream, const Logger& log);
  // The storage backend's diagnostics, logged as warnings through the log
  // context of the task this thread runs (DiagnosticsScope), or else the
  // store's own logger.
  void LogDiagnostic(std::string_view line) const;
  // Waits until no readiness check runs any more.
  void WaitChecks();
  Time Now() const { return options_.clock->Now(); }
  // Removes the purge lock `field` when it holds `mine`; see purge.cc.
  void ReleaseLock(const std::string& field, const std::string& mine, const Logger& log);

  std::unique_ptr<Database> db_;
  const VESKConfig& vesk_conf_;
  Logger logger_;
  Options options_;
  std::unique_ptr<Iface> vesk_;
  ObjectCache obj_cache_;
  RealmCache realm_cache_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;

  // Readiness checks still running (a check that passed its time-out ends
  // on its client's own limits), and which dependencies they hold.
  std::mutex check_mu_;
  std::condition_variable check_cv_;
  int checks_running_ = 0;
  std::vector<bool> checking_;
};

}  // namespace vesk::worker
