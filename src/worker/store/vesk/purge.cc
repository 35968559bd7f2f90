// The purge task: forgets a camera's registered jobs for a window and
// deletes its chunks from one pool bucket, stream by stream, under a lock in
// the Redis hash VESK_WORKER_JOBS.
#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vesk/base/time.h"
#include "vesk/chunk/keys.h"
#include "worker/store/vesk/store.h"
#include "worker/store/vesk/utils.h"
#include "worker/util/worker_metrics.h"

namespace vesk::worker {
namespace {

constexpr int64_t kStaleLockSeconds = 12 * 3600;

// Replaces the lock field only while it still holds what this thread read,
// so that of two purges taking over the same stale lock only one wins.
constexpr char kSwapScript[] = R"lua(
if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[3])
  return 1
end
return 0
)lua";

// Deletes the lock field only while it is still this purge's own.
constexpr char kReleaseScript[] = R"lua(
if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then
  return redis.call('HDEL', KEYS[1], ARGV[1])
end
return 0
)lua";

}  // namespace

// A command that fails is tried again, since a lock left behind blocks the
// camera's purges for hours.
void Store::ReleaseLock(const std::string& field, const std::string& mine, const Logger& log) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      const std::chrono::milliseconds pause(200 * attempt);
      if (options_.sleep) {
        options_.sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
    if (db_->Redis().Eval(kReleaseScript, {kJobsKey}, {field, mine}).ok()) return;
  }
  log.Warn("could not delete worker task");
}

void Store::RunPurge(PurgeTask task, const Names& buckets, Logger log) {
  if (task.ObjID.empty()) {
    NoteTaskOutcome(TaskOutcome::kSkipped);
    log.Warn("empty objid, skipping task");
    return;
  }
  if (task.Params.TimestampTo == 0) {
    NoteTaskOutcome(TaskOutcome::kSkipped);
    log.Warn("zero timestamp, skipping task");
    return;
  }
  if (task.Params.Bucket.empty()) {
    NoteTaskOutcome(TaskOutcome::kSkipped);
    log.Warn("empty bucket name, skipping task");
    return;
  }
  const std::string field = fmt::format("{}-{}", task.ObjID, task.Params.Bucket);
  log = log.WithField("objid", task.ObjID).WithField("bucket", task.Params.Bucket);
  if (std::find(buckets.begin(), buckets.end(), task.Params.Bucket) == buckets.end()) {
    NoteTaskOutcome(TaskOutcome::kSkipped);
    log.Warn("bucket belongs to another project, skipping");
    return;
  }

  RedisClient& redis = db_->Redis();
  Result<std::optional<std::string>> held = redis.HGet(kJobsKey, field);
  if (!held.ok()) {
    NoteTaskOutcome(TaskOutcome::kFailure);
    log.Errorf("could not check worker job queue for key {}: {}", field, held.status().message());
    return;
  }
  const int64_t now = Now().sec;
  if (held->has_value()) {
    PurgeTask blocking;
    Result<Json> j = ParseJson(**held);
    Status st = j.ok() ? DecodePurgeTask(*j, &blocking) : j.status();
    if (!st.ok()) {
      log.Warnf("could not unmarshal blocking task: {}", st.message());
    } else if (now - blocking.StartedAt < kStaleLockSeconds) {
      NotePurgeLockHeld();
      log.Warn("purge task is already in progress, will skip this one");
      return;
    } else {
      log.Warnf("found outdated blocking task, started at {}, will override it",
                strTimeUnix(blocking.StartedAt));
    }
  }

  task.StartedAt = now;
  task.Owner = NewUUID();
  const std::string mine = task.String();
  if (mine.empty()) {
    NoteTaskOutcome(TaskOutcome::kFailure);
    log.Errorf("could not encode command: {}", "invalid value");
    return;
  }
  // The lock is taken in one step: a new field only if none appeared
  // meanwhile, a stale one only if nobody replaced it meanwhile.
  Result<RedisReply> taken = held->has_value()
                                 ? redis.Eval(kSwapScript, {kJobsKey}, {field, **held, mine})
                                 : redis.Command({"HSETNX", kJobsKey, field, mine});
  bool owned = taken.ok() && taken->integer == 1;
  if (!taken.ok()) {
    // The command may have been applied and only its answer lost: the lock
    // holds this purge's own value then. Whatever it holds, a purge that
    // does not run leaves no lock of its own behind.
    Result<std::optional<std::string>> now_held = redis.HGet(kJobsKey, field);
    owned = now_held.ok() && *now_held == mine;
    if (!owned) {
      NoteTaskOutcome(TaskOutcome::kFailure);
      log.Errorf("could not obtain lock with key '{}': {}", field, taken.status().message());
      ReleaseLock(field, mine, log);
      return;
    }
  }
  if (!owned) {
    NotePurgeLockHeld();
    log.Warn("purge task is already in progress, will skip this one");
    return;
  }
  std::vector<int64_t> left;
  {
    // However the purge ends (a store may throw), the lock goes with it.
    struct Held {
      Store& store;
      const std::string& field;
      const std::string& mine;
      const Logger& log;
      ~Held() { store.ReleaseLock(field, mine, log); }
    } held_lock{*this, field, mine, log};
    left = PurgeStreams(task, log);
  }
  // Handed back only once the lock is gone, so that whoever takes the rest
  // is not turned away by it.
  if (left.empty()) return;
  PurgeTask rest;
  rest.ObjID = task.ObjID;
  rest.Params = task.Params;
  rest.Streams = left;
  log.Infof("purge stopped, streams {} handed back", fmt::join(left, ","));
  HandBack(rest.String(), log);
}

std::vector<int64_t> Store::PurgeStreams(const PurgeTask& task, const Logger& log) {
  const int64_t from = task.Params.TimestampFrom;
  const int64_t to = task.Params.TimestampTo;
  std::vector<int64_t> streams(StreamIDs.begin(), StreamIDs.end());
  if (task.Streams) {
    // The rest of a purge handed back: its inventory deletion is done.
    streams = *task.Streams;
  } else {
    std::string q = "DELETE FROM jobs WHERE objid = $objid AND time < $to";
    Json params = {{"objid", task.ObjID}, {"to", strTimeUnix(to)}};
    if (from > 0) {
      q += " AND time >= $from";
      params["from"] = strTimeUnix(from);
    }
    InfluxQueryResult r = influxQuery(db_->Influx(), db_->influxconf().Database, q, params);
    if (!r.status.ok()) {
      NoteTaskOutcome(TaskOutcome::kFailure);
      log.Errorf("could not purge influx stats: {}", r.status.message());
    }
  }

  const DiagnosticsScope diagnostics(log);
  for (size_t i = 0; i < streams.size(); ++i) {
    if (Stopping() || !PurgeStream(task, streams[i], log)) {
      return {streams.begin() + static_cast<std::ptrdiff_t>(i), streams.end()};
    }
  }
  return {};
}

bool Store::PurgeStream(const PurgeTask& task, int64_t stream, const Logger& log) {
  const std::string from_text = strTimeUnix(task.Params.TimestampFrom);
  const std::string to_text = strTimeUnix(task.Params.TimestampTo);
  log.Infof("start purging chunks from {} to {} for stream {}", from_text, to_text, stream);
  const auto start = std::chrono::steady_clock::now();
  Filter f;
  f.Objid = task.ObjID;
  f.ProjectId = projectID();
  f.BucketName = task.Params.Bucket;
  f.StreamNum = stream;
  f.TimeFrom = Time::FromUnix(task.Params.TimestampFrom);
  f.TimeTo = Time::FromUnix(task.Params.TimestampTo);
  size_t total = 0;
  auto failed = [&](std::string_view cause) {
    NoteTaskOutcome(TaskOutcome::kFailure);
    log.WithField("deleted", total)
        .Errorf("purging chunks from {} to {} for stream {} finished with error: {}", from_text,
                to_text, stream, cause);
    return true;
  };
  // DeleteChunks takes at most 1000 chunks a call: the stream is done only
  // when a call finds nothing left.
  Names previous;
  for (bool first = true;; first = false) {
    if (!first && Stopping()) return false;
    Result<Names> deleted = vesk_->DeleteChunks(f);
    if (!deleted.ok()) {
      NoteDependencyFailure(Dependency::kStore);
      return failed(deleted.status().message());
    }
    if (deleted->empty()) break;
    // A store that reports the same chunks deleted again, without their
    // going, would keep this loop busy for ever.
    if (*deleted == previous) {
      return failed(
          fmt::format("the store reported the same {} chunks deleted twice", deleted->size()));
    }
    total += deleted->size();
    // The next call starts where this one ended, so that the windows
    // already emptied are not listed again. Never before the window's own
    // start: a chunk listed for starting less than 30 s before it would
    // move the bound back and take in chunks the window leaves out.
    Result<Time> last = ChunkTimeToUTCTime(deleted->back());
    if (!last.ok()) return failed(last.status().message());
    if (*last > f.TimeFrom) f.TimeFrom = *last;
    previous = std::move(*deleted);
  }
  log.Infof(
      "purging chunks from {} to {} for stream {} finished successfully: {} total; {} "
      "elapsed",
      from_text, to_text, stream, total, FormatDuration(std::chrono::steady_clock::now() - start));
  return true;
}

}  // namespace vesk::worker
