#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vesk/base/status.h"
#include "vesk/storage/iface.h"
#include "worker/models/bandwidth.h"
#include "worker/models/conf.h"
#include "worker/models/job.h"
#include "worker/models/worker.h"

namespace vesk::worker {

// The facets of the worker's store: thin views over one shared Store, each
// with the operations one part of the worker needs. Every operation is safe
// to call from many threads at once.

// The chunk job registry in InfluxDB (measurement "jobs").
class Jobs {
 public:
  virtual ~Jobs() = default;
  // One point per job, written in one batch.
  virtual Status Create(const JobList& jobs) = 0;
  // Deletes the "local" points of each entry's object and stream up to To
  // (from From when positive); stops at the first failure.
  virtual Status Delete(const std::vector<DeleteJob>& jobs) = 0;
};

// Object configuration read from PostgreSQL, with its two caches.
class Conf {
 public:
  virtual ~Conf() = default;
  virtual Result<Object> GetObject(const std::string& objid, bool with_attributes) = 0;
  virtual Result<ObjectMap> GetObjects(const ObjectSelector& sel, bool with_attributes) = 0;
  virtual Result<ObjAttr> GetObjectAttributes(const ObjectSelector& sel) = 0;
  virtual std::map<std::string, ObjectDescriptor> GetObjectDescriptors(
      const std::vector<std::string>& ids) = 0;
  virtual Result<RealmsMap> GetRealmsMap(const std::vector<std::string>& ids) = 0;
  virtual Result<StoragePoolMap> GetStoragePoolsMap(const ObjectSelector& sel) = 0;
};

// The task queue, its background threads and the pool buckets.
class Worker {
 public:
  virtual ~Worker() = default;
  // Right-pushes the task's JSON text onto "VESK_WORKER_QUEUE".
  virtual Status queueTask(const WorkerTask& task) = 0;
  virtual Status PurgeCloudContent(const std::string& objid, const std::string& bucket,
                                   int64_t from, int64_t to) = 0;
  virtual Status DeleteJobs(const std::vector<DeleteJob>& jobs) = 0;
  virtual Status StatSpace(const std::vector<std::string>& objids) = 0;
  virtual Result<Names> ListBuckets() = 0;
  // Creates the bucket "<project>-oska-<days>" whose objects live ttl_hours
  // rounded up to whole days; returns its name.
  virtual Result<std::string> CreatePool(int64_t ttl_hours) = 0;
  // The loop of background thread n: takes one task per pass until the store
  // is told to stop.
  virtual void ProcessQueue(int n) = 0;
};

// Bandwidth reports (PostgreSQL) and realm stream usage (Redis).
class Bandwidth {
 public:
  virtual ~Bandwidth() = default;
  virtual Status Report(const BandwidthReport* report) = 0;
  virtual Status Stat() = 0;
};

// Whether one dependency of the worker answers: its name and its failure
// (OK when it answered in time).
struct Readiness {
  std::string name;
  Status status;
};

// The health of the worker's dependencies.
class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  // Pings InfluxDB as at start-up.
  virtual Status CheckHealth() = 0;
  // Asks every dependency for a trivial answer, all of them within
  // `timeout` together; one entry per dependency, in a fixed order.
  virtual std::vector<Readiness> CheckReadiness(std::chrono::milliseconds timeout) = 0;
};

// The life cycle of what the facets are views of.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // Connects the databases and makes the storage backend.
  virtual Status Connect() = 0;
  virtual Status Close() = 0;
  // Makes every ProcessQueue loop return after its current pass.
  virtual void Stop() = 0;
};

// What the HTTP service works through: the four facets, the health checker
// and the life cycle, each an interface (one Store in the program, fakes in
// handler tests). Not owned.
struct Facets {
  Jobs* jobs = nullptr;
  Conf* conf = nullptr;
  Worker* worker = nullptr;
  Bandwidth* bandwidth = nullptr;
  HealthChecker* health = nullptr;
  Lifecycle* lifecycle = nullptr;
};

}  // namespace vesk::worker
