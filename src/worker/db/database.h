#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vesk/base/status.h"
#include "worker/config/config.h"
#include "worker/db/influx.h"
#include "worker/db/postgres.h"
#include "worker/db/redis.h"

namespace vesk::worker {

// The worker's three database connections. Made by New (nothing opened),
// opened by Connect, and read-only afterwards: the clients are safe for
// concurrent use and shared by every handler and worker thread.
class Database {
 public:
  // Options that are not settings of the installation (tests use them).
  struct Options {
    int64_t redis_db = 0;
    // How long each server may keep the worker waiting.
    PgPool::Limits postgres;
    std::chrono::milliseconds redis_timeout{3000};
    // Tests: see RedisClient::Options.
    std::function<Status(const std::vector<std::string>& argv)> redis_lose_answer;
    InfluxClient::Timeouts influx;
    // Where the InfluxDB clients read their CA settings (SSL_CERT_FILE,
    // CURL_CA_BUNDLE).
    EnvLookup env = ProcessEnv();
    // The limit of each readiness probe. The probes have connections of
    // their own, so that a slow server costs a probe no more than this.
    std::chrono::milliseconds probe_timeout{2000};
  };

  Database(const PostgresConfig& db, const RedisConfig& redis, const InfluxConfig& influx,
           Options options);

  // Prepares the PostgreSQL pool (no connection yet), connects Redis and
  // sends PING, creates the InfluxDB client and pings it. The clients are
  // kept only when all three succeed.
  Status Connect();
  // Closes the PostgreSQL pool.
  Status Close();

  // Readiness probes, each within probe_timeout: SELECT 1, PING and /ping.
  Status ProbePostgres();
  Status ProbeRedis();
  Status ProbeInflux();

  const PostgresConfig& dbconf() const { return dbconf_; }
  const RedisConfig& redisconf() const { return redisconf_; }
  const InfluxConfig& influxconf() const { return influxconf_; }
  // The connection string as the installation names it (holds the password).
  const std::string& dbURI() const { return dbURI_; }

  PgPool& DB() { return *db_; }
  RedisClient& Redis() { return *redis_; }
  InfluxClient& Influx() { return *influx_; }

 private:
  const PostgresConfig& dbconf_;
  const RedisConfig& redisconf_;
  const InfluxConfig& influxconf_;
  Options options_;
  std::string dbURI_;
  std::unique_ptr<PgPool> db_;
  std::unique_ptr<RedisClient> redis_;
  std::unique_ptr<InfluxClient> influx_;
  std::unique_ptr<PgPool> probe_db_;
  std::unique_ptr<RedisClient> probe_redis_;
  std::unique_ptr<InfluxClient> probe_influx_;
};

}  // namespace vesk::worker
