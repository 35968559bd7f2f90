// The task queue in Redis, the background threads that drain it, the
// delete-jobs task and the pool buckets.
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "worker/store/vesk/store.h"
#include "worker/store/vesk/utils.h"
#include "worker/util/encode.h"
#include "worker/util/worker_metrics.h"

namespace vesk::worker {
namespace {

// How long after `from` the time `to` is.
std::chrono::nanoseconds Since(Time from, Time to) {
  // The nanosecond difference may be negative and the sum still holds: from 10.9 s to 12.1 s is 2
  // s - 0.8 s = 1.2 s.
  return std::chrono::seconds(to.sec - from.sec) + std::chrono::nanoseconds(to.nsec - from.nsec);
}

}  // namespace

// Tasks join at the tail and ProcessQueue takes them from the head, so they start in the order
// queued.
Status Store::queueTask(const WorkerTask& task) {
  return db_->Redis().RPush(kQueueKey, task.String());
}

Status Store::PurgeCloudContent(const std::string& objid, const std::string& bucket, int64_t from,
                                int64_t to) {
  // Refused here so that the caller hears of it; RunPurge would merely skip such a task with a
  // warning.
  if (to == 0) return InvalidArgument("end time cannot be zero");
  // Streams stays unset, which makes PurgeStreams delete the inventory rows and walk all of
  // StreamIDs. StartedAt and Owner are filled in by RunPurge when it goes for the lock.
  PurgeTask t;
  t.ObjID = objid;
  t.Params = {bucket, from, to};
  return queueTask(t);
}

Status Store::DeleteJobs(const std::vector<DeleteJob>& jobs) {
  if (jobs.empty()) return Status::OK();
  DeleteJobsTask t;
  t.Jobs = jobs;
  return queueTask(t);
}

Status Store::StatSpace(const std::vector<std::string>& objids) {
  if (objids.empty()) return Status::OK();
  StatSpaceTask t;
  t.Objids = objids;
  return queueTask(t);
}

// Needs a connected store. Failures are counted here, whereas the readiness probe calls the
// backend directly and leaves that count alone.
Result<Names> Store::ListBuckets() {
  Result<Names> names = vesk_->ListBuckets(projectID());
  if (!names.ok()) NoteDependencyFailure(Dependency::kStore);
  return names;
}

Result<std::string> Store::CreatePool(int64_t ttl_hours) {
  // Rounds up to whole days, so that chunks are not given less time than asked for: 48 hours give
  // 2 days, 49 give 3 and a name ending in "-oska-3".
  int64_t days = ttl_hours / 24;
  if (ttl_hours % 24 != 0) ++days;
  std::string name = fmt::format("{}-oska-{}", projectID(), days);
  if (Status st = vesk_->CreateBucket(name, projectID(), days); !st.ok()) {
    NoteDependencyFailure(Dependency::kStore);
    return st;
  }
  return name;
}

Result<int64_t> Store::QueueLength() {
  VESK_ASSIGN_OR_RETURN(RedisReply r,
                        db_->Redis().Command({"LLEN", kQueueKey}, std::chrono::milliseconds(500)));
  return r.integer;
}

// Body of one worker thread. The bucket list is local to the thread and needs no lock; the loop
// ends only when the store is told to stop.
void Store::ProcessQueue(int n) {
  const std::string workerid = NewUUID();
  logger_.WithField("workerid", workerid).Infof("Started background worker thread {}", n);
  Names buckets;
  // When the last successful listing ended; none yet at the start.
  std::optional<Time> listed_at;
  while (true) {
    const Logger log = logger_.WithField("workerid", workerid).WithField("num", n);
    // Pausing first means that each `continue` below also waits, so a failing server is not
    // hammered. It also limits a thread to one task per interval: at the default 5 s, at most 12 a
    // minute.
    if (!Pause()) return;
    if (!listed_at || Since(*listed_at, Now()) > options_.bucket_list_ttl) {
      Result<Names> list = ListBuckets();
      if (!list.ok()) {
        log.Errorf("could not list buckets: {}", list.status().message());
        // No task is taken without a current list, because RunPurge drops a purge whose bucket is
        // not in it.
        continue;
      }
      buckets = std::move(*list);
      // Read again after the call, so that a slow listing does not use up its own lifetime.
      listed_at = Now();
    }
    // LPOP removes the element, so from here on this thread alone holds the task and must run it
    // or hand it back.
    Result<std::optional<std::string>> item = db_->Redis().LPop(kQueueKey);
    if (!item.ok()) {
      log.Errorf("could not pull task from the queue: {}", item.status().message());
      continue;
    }
    if (!item->has_value() || (*item)->empty()) continue;
    if (Stopping()) {
      // Told to stop while the task was taken: it is not started here.
      log.Infof("stopping, task handed back: {}", **item);
      HandBack(**item, log);
      return;
    }
    // A task that throws (a store, a parser) ends itself, not the thread.
    try {
      RunTask(**item, buckets, log);
    } catch (const std::exception& e) {
      log.Errorf("task failed: {}", e.what());
    } catch (...) {
      log.Errorf("task failed: {}", "unknown exception");
    }
  }
}

void Store::RunTask(const std::string& text, const Names& buckets, const Logger& log) {
  const DiagnosticsScope diagnostics(log);
  TaskRun run;
  log.Infof("pulled task from the queue: {}", text);
  Result<Json> j = ParseJson(text);
  // Valid JSON is not enough: a list or a bare number has no "cmd" member to choose the task by.
  if (!j.ok() || !j->is_object()) {
    run.Note(TaskOutcome::kInvalid);
    log.Errorf("could not unmarshal task: {}",
               j.ok() ? "json: cannot unmarshal " + std::string(JsonTypeName(*j)) +
                            " into value of type map[string]interface {}"
                      : j.status().message());
    return;
  }
  std::string cmd;
  std::string cmd_text;  // the "cmd" value as written in the log
  for (const auto& [k, v] : j->items()) {
    if (k != "cmd") continue;
    // A "cmd" that is not a string, such as 5, leaves `cmd` unset and ends in the last branch,
    // where cmd_text still shows it as 5.
    if (v.is_string()) cmd = v.get<std::string>();
    cmd_text = v.is_string() ? v.get<std::string>() : Compact(v);
  }
  if (cmd == "purge") {
    // The kind is set before decoding, so that a task with a bad body is noted as invalid under
    // its own kind.
    run.set_kind(TaskKind::kPurge);
    PurgeTask t;
    if (Status st = DecodePurgeTask(*j, &t); !st.ok()) {
      run.Note(TaskOutcome::kInvalid);
      log.Errorf("could not unmarshal purge task: {}", st.message());
      return;
    }
    // RunPurge takes the task and the logger by value, as it stamps the one and adds fields to the
    // other.
    RunPurge(std::move(t), buckets, log);
  } else if (cmd == "deleteJobs") {
    run.set_kind(TaskKind::kDeleteJobs);
    DeleteJobsTask t;
    if (Status st = DecodeDeleteJobsTask(*j, &t); !st.ok()) {
      run.Note(TaskOutcome::kInvalid);
      log.Errorf("could not unmarshal delete jobs task: {}", st.message());
      return;
    }
    RunDeleteJobs(t, log);
  } else if (cmd == "statSpace") {
    run.set_kind(TaskKind::kStatSpace);
    StatSpaceTask t;
    if (Status st = DecodeStatSpaceTask(*j, &t); !st.ok()) {
      run.Note(TaskOutcome::kInvalid);
      log.Errorf("could not unmarshal stat space jobs task: {}", st.message());
      return;
    }
    RunStatSpace(t, log);
  } else {
    run.Note(TaskOutcome::kInvalid);
    log.Errorf("unknown task type: {}", cmd_text.empty() ? "<nil>" : cmd_text);
  }
}

void Store::RunDeleteJobs(const DeleteJobsTask& task, const Logger& log) {
  if (task.Jobs.empty()) {
    NoteTaskOutcome(TaskOutcome::kSkipped);
    log.Warn("empty jobs list, skipping task");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  log.Infof("start deleting jobs, {} total", task.Jobs.size());
  for (size_t i = 0; i < task.Jobs.size(); ++i) {
    if (Stopping()) {
      DeleteJobsTask rest;
      // Entry i has not been started, so it belongs to the rest: with 10 jobs and a stop seen at i
      // = 3, three are deleted and seven handed back.
      rest.Jobs.assign(task.Jobs.begin() + static_cast<std::ptrdiff_t>(i), task.Jobs.end());
      log.Infof("deleting jobs stopped, {} of {} handed back", rest.Jobs.size(), task.Jobs.size());
      HandBack(rest.String(), log);
      return;
    }
    // One job per call, so that a stop is noticed between any two entries.
    if (Status st = Delete({task.Jobs[i]}); !st.ok()) {
      NoteTaskOutcome(TaskOutcome::kFailure);
      log.Errorf("deleting jobs finished with error: {}", st.message());
      return;
    }
  }
  log.Infof("finished deleting {} jobs, {} elapsed", task.Jobs.size(),
            FormatDuration(std::chrono::steady_clock::now() - start));
}

// Pushed at the head, where LPOP takes from, so the rest of an interrupted task runs before tasks
// that were queued behind it. If the push fails, the log line is what remains of the task.
void Store::HandBack(const std::string& task, const Logger& log) {
  Result<RedisReply> r = db_->Redis().Command({"LPUSH", kQueueKey, task});
  if (!r.ok()) log.Errorf("could not hand back task {}: {}", task, r.status().message());
}

}  // namespace vesk::worker
