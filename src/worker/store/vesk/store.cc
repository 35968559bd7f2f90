/*
 * Sets up and tears down the worker's shared store and implements the helpers its tasks lean on:
 * two locked in-memory caches, a per-thread chain of log contexts and the stop signal. Connect
 * must succeed before the storage backend is used, since the backend does not exist until then.
 * CheckReadiness runs its probes on detached threads that may go on using the store after a
 * time-out, so Close and the destructor first wait for them. Stop only raises a flag, which the
 * worker loops poll or sleep on.
 */
#include "worker/store/vesk/store.h"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "vesk/new.h"
#include "worker/store/vesk/utils.h"

namespace vesk::worker {

namespace {

// Borrowed, not owned: the logger given to a scope must outlive that scope.
thread_local const Logger* diagnostics_log = nullptr;

}  // namespace

// Scopes on one thread must end in reverse order of their start, as each puts back the pointer it
// found. The scope of PurgeStreams, whose logger adds objid and bucket, covers that of RunTask and
// uncovers it again on return.
DiagnosticsScope::DiagnosticsScope(const Logger& log) : outer_(diagnostics_log) {
  diagnostics_log = &log;
}

DiagnosticsScope::~DiagnosticsScope() { diagnostics_log = outer_; }

const Logger* DiagnosticsScope::Current() { return diagnostics_log; }

void ObjectCache::set(const ObjectMap& objects) {
  const Time now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, o] : objects) Put(id, o, now);
}

void ObjectCache::set(const std::vector<ObjectDescriptor>& descriptors) {
  const Time now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  for (const ObjectDescriptor& d : descriptors) Put(d.Objid, d, now);
}

// The caller holds mu_. One `now` serves the whole batch, and for a repeated id the last
// descriptor stays.
void ObjectCache::Put(const std::string& id, const ObjectDescriptor& d, Time now) {
  // Assigning into the kept entry reuses its strings.
  ObjectDescriptor& entry = entries_[id];
  entry.Objid = d.Objid;
  entry.Name = d.Name;
  entry.Udid = d.Udid;
  entry.UpdatedAt = now;
}

std::map<std::string, ObjectDescriptor> ObjectCache::get(
    const std::vector<std::string>& ids) const {
  const Time now = clock_.Now();
  std::map<std::string, ObjectDescriptor> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& id : ids) {
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    // The nanosecond part may be negative: stored at 100.9 s and read at 160.1 s gives 60 s - 0.8
    // s = 59.2 s, still fresh. At exactly 60 s the entry is left out of the result, though it
    // stays in the map.
    const int64_t age_ns = (now.sec - it->second.UpdatedAt.sec) * 1'000'000'000 +
                           (now.nsec - it->second.UpdatedAt.nsec);
    if (age_ns < 60'000'000'000) out[id] = it->second;
  }
  return out;
}

void RealmCache::set(const std::string& objid, const std::string& realm) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[objid] = realm;
}

std::string RealmCache::get(const std::string& objid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(objid);
  return it == entries_.end() ? "" : it->second;
}

// The configuration and the clock are held by reference, so both must outlive the store. options_
// has to stay declared before obj_cache_, which reads options_.clock while it is built.
Store::Store(std::unique_ptr<Database> db, const VESKConfig& vesk_conf, Logger logger,
             Options options)
    : db_(std::move(db)),
      vesk_conf_(vesk_conf),
      logger_(std::move(logger)),
      options_(std::move(options)),
      obj_cache_(*options_.clock) {}

// Stop does not join anything: the ProcessQueue loops must have returned before the members go.
Store::~Store() {
  Stop();
  WaitChecks();
}

Status Store::Connect() {
  VESK_RETURN_IF_ERROR(db_->Connect());
  StoreOptions storage;
  storage.diagnostics = [this](std::string_view line) { LogDiagnostic(line); };
  VESK_ASSIGN_OR_RETURN(vesk_, options_.new_storage ? options_.new_storage(options_.env, storage)
                                                    : New(options_.env, storage));
  return Status::OK();
}

void Store::LogDiagnostic(std::string_view line) const {
  // Readiness threads open no scope, so what the backend reports during a probe goes to the
  // store's own logger.
  const Logger* task = DiagnosticsScope::Current();
  (task != nullptr ? *task : logger_)
      .WithFieldText("text", std::string(line))
      .Warn("storage backend reported");
}

Status Store::Close() {
  WaitChecks();
  return db_->Close();
}

Status Store::CheckHealth() { return db_->Influx().Ping("5s"); }

std::vector<Readiness> Store::CheckReadiness(std::chrono::milliseconds timeout) {
  const std::vector<std::pair<const char*, std::function<Status()>>> checks = {
      {"postgres", [this] { return db_->ProbePostgres(); }},
      {"redis", [this] { return db_->ProbeRedis(); }},
      {"influxdb", [this] { return db_->ProbeInflux(); }},
      // The one call every backend answers cheaply.
      {"store",
       [this] {
         if (!vesk_) return Status(StatusCode::kUnavailable, "not connected");
         return vesk_->ListBuckets(projectID()).status();
       }},
  };
  // The answers, shared with checks that may end after this call.
  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Status>> status;
    size_t left = 0;
  };
  auto answers = std::make_shared<Answers>();
  answers->status.resize(checks.size());
  std::vector<Readiness> out(checks.size());
  for (size_t i = 0; i < checks.size(); ++i) {
    out[i].name = checks[i].first;
    {
      std::lock_guard<std::mutex> lock(check_mu_);
      checking_.resize(checks.size());
      // A check that outlived an earlier probe is not started twice: a hung
      // server does not gather threads.
      if (checking_[i]) {
        out[i].status = Status(StatusCode::kUnavailable, "the previous check has not ended");
        continue;
      }
      checking_[i] = true;
      ++checks_running_;
    }
    {
      std::lock_guard<std::mutex> lock(answers->mu);
      // Only started checks are counted, so a refused one does not hold up the wait below.
      ++answers->left;
    }
    // The probe and the answers are captured by value because the locals of CheckReadiness may be
    // gone when a slow probe ends.
    std::thread([this, answers, i, check = checks[i].second] {
      Status st;
      try {
        st = check();
      } catch (const std::exception& e) {
        st = Status(StatusCode::kUnknown, e.what());
      }
      // Free for the next probe before this one hears of the answer.
      {
        std::lock_guard<std::mutex> lock(check_mu_);
        checking_[i] = false;
      }
      {
        std::lock_guard<std::mutex> lock(answers->mu);
        answers->status[i] = std::move(st);
        --answers->left;
        answers->cv.notify_all();
      }
      std::lock_guard<std::mutex> lock(check_mu_);
      // The thread's last use of the store. It notifies under the lock, so that WaitChecks cannot
      // return and let the store be destroyed before notify_all is done.
      --checks_running_;
      check_cv_.notify_all();
    }).detach();
  }
  std::unique_lock<std::mutex> lock(answers->mu);
  answers->cv.wait_for(lock, timeout, [&] { return answers->left == 0; });
  for (size_t i = 0; i < checks.size(); ++i) {
    // A refused check has no answer but already carries its error, so only an entry still OK is
    // marked as timed out.
    if (answers->status[i]) {
      out[i].status = *answers->status[i];
    } else if (out[i].status.ok()) {
      out[i].status = Status(StatusCode::kUnavailable,
                             fmt::format("no answer within {}", FormatDuration(timeout)));
    }
  }
  return out;
}

void Store::WaitChecks() {
  std::unique_lock<std::mutex> lock(check_mu_);
  check_cv_.wait(lock, [&] { return checks_running_ == 0; });
}

void Store::Stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stopping_ = true;
  stop_cv_.notify_all();
}

bool Store::Stopping() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  return stopping_;
}

bool Store::Pause() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  // wait_for returns the value of stopping_, so a Stop before or during the wait ends it early
  // with false.
  return !stop_cv_.wait_for(lock, options_.poll_interval, [&] { return stopping_; });
}

}  // namespace vesk::worker
