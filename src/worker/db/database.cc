/*
 * Opens the worker's PostgreSQL, Redis and InfluxDB clients in pairs, one for the handlers and one
 * for the readiness probes, and shuts the PostgreSQL pools. Connect builds all six in locals and
 * stores them at the end; it takes no lock, so it has to finish before other threads use the
 * object. Until it has succeeded, the probes answer "not connected".
 */
#include "worker/db/database.h"

#include <algorithm>

namespace vesk::worker {
namespace {

Status NotConnected() { return Status(StatusCode::kUnavailable, "not connected"); }

}  // namespace

// The three configs are kept by reference and must outlive this object; dbURI_ is a string built
// once, here.
Database::Database(const PostgresConfig& db, const RedisConfig& redis, const InfluxConfig& influx,
                   Options options)
    : dbconf_(db), redisconf_(redis), influxconf_(influx), options_(options), dbURI_(db.DBURI()) {}

Status Database::Connect() {
  auto pool = std::make_unique<PgPool>(dbconf_.LibpqConnInfo(), 32, options_.postgres);

  RedisClient::Options ro;
  ro.host = redisconf_.Host;
  ro.port = redisconf_.Port;
  ro.password = redisconf_.Password;
  ro.db = options_.redis_db;
  ro.timeout = options_.redis_timeout;
  ro.lose_answer = options_.redis_lose_answer;
  Result<std::unique_ptr<RedisClient>> redis = RedisClient::Connect(ro);
  if (!redis.ok()) return redis.status().WithContext("create redis connection");

  auto influx = std::make_unique<InfluxClient>(influxconf_.URL(), influxconf_.Token,
                                               options_.influx, options_.env);
  // The server may hold this ping for up to 5 s while it waits for a leader, which fits within the
  // default ping limit of 7000 ms.
  Status ping = influx->Ping("5s");
  if (!ping.ok()) return ping.WithContext("ping influxdb cluster");

  // The probes' clients: one connection each, every wait cut to the probe's
  // limit (libpq counts its connect time-out in whole seconds, 2 at least).
  const auto probe = options_.probe_timeout;
  PgPool::Limits pl;
  // Rounded up to whole seconds, then raised to at least 2: 2500 ms gives 3 s, 500 ms gives 2 s.
  pl.connect_timeout =
      std::max(std::chrono::seconds(2), std::chrono::ceil<std::chrono::seconds>(probe));
  pl.statement_timeout = probe;
  pl.run_deadline = probe;
  auto probe_db = std::make_unique<PgPool>(dbconf_.LibpqConnInfo(), 1, pl);
  RedisClient::Options pro = ro;
  pro.timeout = probe;
  pro.max_open = 1;
  // Copied from the main client's options with the rest, so the test hook has to be taken out
  // again.
  pro.lose_answer = nullptr;
  Result<std::unique_ptr<RedisClient>> probe_redis = RedisClient::Connect(pro);
  if (!probe_redis.ok()) return probe_redis.status().WithContext("create redis connection");
  InfluxClient::Timeouts pi;
  pi.request = probe;
  pi.ping = probe;
  auto probe_influx =
      std::make_unique<InfluxClient>(influxconf_.URL(), influxconf_.Token, pi, options_.env);

  // Every early return lies above, so a failed Connect leaves the members as they were.
  db_ = std::move(pool);
  redis_ = std::move(*redis);
  influx_ = std::move(influx);
  probe_db_ = std::move(probe_db);
  probe_redis_ = std::move(*probe_redis);
  probe_influx_ = std::move(probe_influx);
  return Status::OK();
}

Status Database::ProbePostgres() {
  if (!probe_db_) return NotConnected();
  return probe_db_->Run([](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    tx.exec("SELECT 1");
  });
}

Status Database::ProbeRedis() {
  if (!probe_redis_) return NotConnected();
  return probe_redis_->Ping();
}

// Without wait_for_leader the server answers at once.
Status Database::ProbeInflux() {
  if (!probe_influx_) return NotConnected();
  return probe_influx_->Ping("");
}

Status Database::Close() {
  // Connect sets all six members together, so a non-null db_ means that probe_db_ can be used
  // without a check.
  if (!db_) return Status::OK();
  (void)probe_db_->Close();
  Status st = db_->Close();
  if (!st.ok()) return st.WithContext("closing database connection");
  return Status::OK();
}

}  // namespace vesk::worker
