// Bandwidth reports: raw rows in vesk_bw_cache, 10-minute aggregates in
// vesk_bw_stat, and a running stream usage per realm in Redis.
#include <map>

#include <fmt/format.h>

#include "worker/store/vesk/store.h"
#include "worker/store/vesk/utils.h"

namespace vesk::worker {
namespace {

// Sets each key to its value, but only the keys still absent (a concurrent
// report may have created and increased one meanwhile) unless its flag says
// to overwrite. ARGV holds value and flag ("nx" or "set") per key.
constexpr char kCacheUsageScript[] = R"lua(
for i, key in ipairs(KEYS) do
  if ARGV[2 * i] == 'nx' then
    redis.call('SET', key, ARGV[2 * i - 1], 'NX')
  else
    redis.call('SET', key, ARGV[2 * i - 1])
  end
end
return #KEYS
)lua";

// Increases a key by ARGV[1] only when it exists; 1 when it did.
constexpr char kIncreaseIfPresentScript[] = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then
  redis.call('INCRBY', KEYS[1], ARGV[1])
  return 1
end
return 0
)lua";

// Aggregates exactly the rows it deletes: rows reported while it runs are
// neither deleted unaggregated nor counted twice.
constexpr char kStatStatement[] =
    "WITH moved AS (DELETE FROM vesk_bw_cache RETURNING objid, ts, bytes)\n"
    "INSERT INTO vesk_bw_stat (SELECT objid,date_trunc_min(ts,10),trunc(sum(bytes)/1024/1024)\n"
    "\t\tFROM moved GROUP BY objid, date_trunc_min(ts,10))";

}  // namespace

Status Store::Report(const BandwidthReport* report) {
  if (report == nullptr) {
    logger_.Warn("got null report");
    return Status::OK();
  }
  const std::vector<std::string> ids = report->ObjIDs();
  Result<RealmsMap> realms = GetRealmsMap(ids);
  if (!realms.ok()) {
    return realms.status().WithContext(fmt::format("get realms map for {}", Brackets(ids)));
  }

  std::map<std::string, int64_t> merged;
  for (const auto& m : report->Stat) {
    if (!m) continue;
    for (const auto& [id, bytes] : *m) merged[id] = bytes;
  }
  std::map<std::string, int64_t> realm_kib;
  for (const auto& [id, bytes] : merged) {
    auto it = realms->find(id);
    if (it != realms->end() && !it->second.empty()) realm_kib[it->second] += bytes / 1024;
  }

  const std::string ts = strTimeUnix(report->UnixTime);
  // The step a failure is told in; a connection that cannot be had fails
  // the first step of each run.
  std::string step = "begin transaction";
  Status st = db_->DB().Run([&](pqxx::connection& c) {
    pqxx::work tx(c);
    for (const auto& [id, bytes] : merged) {
      step = fmt::format("insert bw cache for {}", id);
      tx.exec_params("INSERT INTO vesk_bw_cache (objid, ts, bytes) VALUES ($1, $2, $3)", id, ts,
                     bytes);
    }
    step = "commit bw cache insert";
    tx.commit();
  });
  if (!st.ok()) return st.WithContext(step);

  RedisClient& redis = db_->Redis();
  std::vector<std::string> missing;
  for (const auto& [realm, kib] : realm_kib) {
    const std::string key = kRealmUsageKeyPrefix + realm;
    // Whether the key exists and its increase are one step: a key removed
    // in between must be fetched again, not restarted from this report.
    Result<RedisReply> inc = redis.Eval(kIncreaseIfPresentScript, {key}, {std::to_string(kib)});
    if (!inc.ok()) {
      return inc.status().WithContext(fmt::format("update realmstreamusg for {}", realm));
    }
    if (inc->integer == 1) {
      logger_.Infof("Stream usage for realm {} already in cache", realm);
    } else {
      logger_.Infof("Stream usage for realm {} is missing. Fetch from DB", realm);
      missing.push_back(realm);
    }
  }
  if (missing.empty()) return Status::OK();

  std::map<std::string, int64_t> usage;  // key -> value, the period start among them
  step = "get realm stream usage";
  st = db_->DB().Run([&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pqxx::result rows = tx.exec_params("SELECT * FROM vesk_realm_stream_usage($1::uuid[])",
                                       PgArrayLiteral(missing));
    step = "scan realm stream usage";
    for (const pqxx::row& row : rows) {
      if (row.size() < 3) throw std::runtime_error("expected 3 columns");
      const std::string realm = row[0].as<std::string>();
      usage[kRealmUsageKeyPrefix + realm] += row[1].as<int64_t>();
      Result<Time> start = ParsePgTimestamp(row[2].as<std::string>());
      if (!start.ok()) throw std::runtime_error(start.status().message());
      usage[kRealmPeriodStartKey] = start->sec;
    }
  });
  if (!st.ok()) return st.WithContext(step);
  if (usage.empty()) return Status::OK();

  std::vector<std::string> keys;
  std::vector<std::string> args;
  std::vector<std::string> shown;
  for (const auto& [key, value] : usage) {
    keys.push_back(key);
    args.push_back(std::to_string(value));
    args.push_back(key == kRealmPeriodStartKey ? "set" : "nx");
    shown.push_back(fmt::format("{}:{}", key, value));
  }
  Result<RedisReply> set = redis.Eval(kCacheUsageScript, keys, args);
  if (!set.ok()) {
    return set.status().WithContext(
        fmt::format("cache realm stream usage for map[{}]", fmt::join(shown, " ")));
  }
  return Status::OK();
}

Status Store::Stat() {
  std::string step = "begin transaction";
  Status st = db_->DB().Run([&](pqxx::connection& c) {
    pqxx::work tx(c);
    step = "insert bw stat";
    tx.exec0(kStatStatement);
    step = "commit transaction";
    tx.commit();
  });
  if (!st.ok()) return st.WithContext(step);
  return Status::OK();
}

}  // namespace vesk::worker
