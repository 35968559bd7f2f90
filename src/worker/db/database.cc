#include "worker/db/database.h"

namespace vesk::worker {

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

  auto influx = std::make_unique<InfluxClient>(influxconf_.URL(), influxconf_.Token, nullptr,
                                               options_.influx);
  Status ping = influx->Ping("5s");
  if (!ping.ok()) return ping.WithContext("ping influxdb cluster");

  db_ = std::move(pool);
  redis_ = std::move(*redis);
  influx_ = std::move(influx);
  return Status::OK();
}

Status Database::Close() {
  if (!db_) return Status::OK();
  Status st = db_->Close();
  if (!st.ok()) return st.WithContext("closing database connection");
  return Status::OK();
}

}  // namespace vesk::worker
