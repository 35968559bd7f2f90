#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/env.h"
#include "vesk/base/status.h"
#include "worker/util/logger.h"

namespace vesk::worker {

// Every setting comes from the environment (see LoadConfig for the keys).
struct PostgresConfig {
  std::string Host;
  int64_t Port = 5432;
  std::string User;
  std::string Password;  // secret
  std::string Database = "nolt";
  bool Debug = false;
  std::string SslMode = "disable";

  // The connection string as the worker names it:
  // "user=.. password=.. dbname=.. host=.. port=.. sslmode=.. binary_parameters=yes".
  // Holds the password: never log it.
  std::string DBURI() const;
  // What is handed to libpq: the same settings with every value quoted (so a
  // password with blanks or quotes still works) and without
  // binary_parameters, an option of another driver that libpq refuses.
  std::string LibpqConnInfo() const;
};

struct RedisConfig {
  std::string Host;
  int64_t Port = 6379;
  std::string Password;  // secret
};

struct InfluxConfig {
  std::string Host;
  int64_t Port = 8086;
  std::string Token;  // secret; sent as the Authorization of every request
  std::string Database = "vesk_db";
  // HTTPS instead of HTTP (INFLUXDB_SSL). Not part of the printed
  // configuration, which keeps its fields.
  bool SSL = false;

  // "http://host:port", or "https://host:port" with SSL.
  std::string URL() const;
};

struct VESKConfig {
  std::string KubeProjectID;
  std::string VESKProjectID;
  std::string KubeRegion;

  // The installation's project id: VESKProjectID, else KubeProjectID.
  const std::string& projectID() const {
    return VESKProjectID.empty() ? KubeProjectID : VESKProjectID;
  }
};

struct Config {
  bool Debug = true;
  int64_t PurgeThreads = 2;
  std::string ServiceHost = "0.0.0.0";
  int64_t ServicePort = 8081;
  PostgresConfig DB;
  RedisConfig Redis;
  InfluxConfig Influx;
  VESKConfig VESK;
};

// Reads the configuration from `env`. Each setting is read from its group key
// (for example DB_ORVANE_DB_SERVICE_HOST) and then from its own key
// (ORVANE_DB_SERVICE_HOST); a variable set to "" counts as set. With a
// non-empty prefix every key carries "<PREFIX>_" in front.
Result<Config> LoadConfig(std::string_view prefix, const EnvLookup& env = ProcessEnv());

// How the worker logs: LOG_LEVEL (trace, debug, info, warn or warning,
// error, fatal, panic; default info) and LOG_FORMAT (text or json; default
// text), with "<PREFIX>_" in front as for every key. Kept apart from Config
// so that the printed configuration stays as it is. A variable set to ""
// counts as unset; any other unknown value fails the start like a bad setting.
struct LogSettings {
  Level level = Level::kInfo;
  LogFormat format = LogFormat::kText;
};
Result<LogSettings> LoadLogSettings(std::string_view prefix, const EnvLookup& env = ProcessEnv());

// The configuration as tab-indented JSON keyed by field names, with the
// database password, the Redis password and the InfluxDB token masked.
std::string PrintableConfig(const Config& c);

// Strict integer reading as the loader does it: optional sign, then "0x"
// (hexadecimal), "0b" (binary), "0o" or a leading "0" (octal), else decimal.
Result<int64_t> ParseConfigInt(std::string_view s);
// "1", "t", "T", "true", "TRUE", "True" / "0", "f", "F", "false", "FALSE", "False".
Result<bool> ParseConfigBool(std::string_view s);

}  // namespace vesk::worker
