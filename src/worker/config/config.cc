/*
 * Fills the worker's settings from environment variables and renders them as connection strings
 * and as printable JSON. A table ties each setting's key to the address of its field, and one loop
 * looks up the variables, converts their text by the field's type and writes through that address.
 * Fields whose variables are absent keep the defaults of their structs. Loading stops at the first
 * error, so a caller gets either a complete configuration or a status. Log settings take a
 * separate path that shares just the key building.
 */
#include "worker/config/config.h"

#include <cctype>
#include <limits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "worker/util/encode.h"

namespace vesk::worker {
namespace {

constexpr std::string_view kMask = "********";

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, so the char passes through unsigned
  // char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// One setting: where it lives in Config and under which keys it is read.
struct Setting {
  std::string_view group;    // "" for the top-level settings
  std::string_view own_key;  // the setting's own key
  std::string_view field;    // the field name, for error texts
  // The alternative held here picks the parser in Assign, so a field's type in Config decides
  // which texts it accepts.
  std::variant<std::string*, int64_t*, bool*> target;
  // Loading fails when neither the group key nor the own key is set; a variable set to ""
  // satisfies this.
  bool required;
};

// The table holds pointers into c, so it must not outlive c or be used for a copy of it. Row order
// decides which error is reported when several settings are bad. Own keys may repeat: DEBUG feeds
// both the top-level Debug and, unless DB_DEBUG is set, DB.Debug.
std::vector<Setting> Settings(Config& c) {
  return {
      {"", "DEBUG", "Debug", &c.Debug, false},
      {"", "VESK_PURGE_THREADS", "PurgeThreads", &c.PurgeThreads, false},
      {"", "HOST", "ServiceHost", &c.ServiceHost, false},
      {"", "PORT", "ServicePort", &c.ServicePort, false},
      {"DB", "ORVANE_DB_SERVICE_HOST", "Host", &c.DB.Host, true},
      {"DB", "ORVANE_DB_SERVICE_PORT", "Port", &c.DB.Port, false},
      {"DB", "ORVANE_DB_SERVICE_USER", "User", &c.DB.User, true},
      {"DB", "ORVANE_DB_SERVICE_PASS", "Password", &c.DB.Password, true},
      {"DB", "ORVANE_DB_SERVICE_DATABASE", "Database", &c.DB.Database, false},
      {"DB", "DEBUG", "Debug", &c.DB.Debug, false},
      {"DB", "PGSSLMODE", "SslMode", &c.DB.SslMode, false},
      {"REDIS", "ORVANE_REDIS_SERVICE_HOST", "Host", &c.Redis.Host, true},
      {"REDIS", "ORVANE_REDIS_SERVICE_PORT", "Port", &c.Redis.Port, false},
      {"REDIS", "ORVANE_REDIS_SERVICE_PASS", "Password", &c.Redis.Password, false},
      {"INFLUX", "INFLUXDB_HOST", "Host", &c.Influx.Host, true},
      {"INFLUX", "INFLUXDB_PORT", "Port", &c.Influx.Port, false},
      {"INFLUX", "INFLUX_TOKEN", "Token", &c.Influx.Token, false},
      {"INFLUX", "INFLUXDB_DBNAME", "Database", &c.Influx.Database, false},
      {"INFLUX", "INFLUXDB_SSL", "SSL", &c.Influx.SSL, false},
      {"VESK", "K8S_PROJECT_ID", "KubeProjectID", &c.VESK.KubeProjectID, false},
      {"VESK", "VESK_PROJECT_ID", "VESKProjectID", &c.VESK.VESKProjectID, false},
      {"VESK", "K8S_REGION", "KubeRegion", &c.VESK.KubeRegion, true},
  };
}

std::string Prefixed(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  // Just the prefix is upper-cased; key must already have its final spelling. "app" and "PORT"
  // give "APP_PORT".
  return Upper(prefix) + "_" + std::string(key);
}

Status Assign(const Setting& s, const std::string& key, const std::string& value) {
  auto fail = [&](std::string_view type, const Status& why) {
    // The error quotes the raw value. Passwords and the token are string settings, which are
    // stored unconverted and so do not get here.
    return InvalidArgument(fmt::format("assigning {} to {}: converting '{}' to type {}: {}", key,
                                       s.field, value, type, why.message()));
  };
  if (auto* str = std::get_if<std::string*>(&s.target)) {
    **str = value;
  } else if (auto* num = std::get_if<int64_t*>(&s.target)) {
    Result<int64_t> v = ParseConfigInt(value);
    if (!v.ok()) return fail("int", v.status());
    **num = *v;
  } else if (auto* flag = std::get_if<bool*>(&s.target)) {
    Result<bool> v = ParseConfigBool(value);
    if (!v.ok()) return fail("bool", v.status());
    **flag = *v;
  }
  return Status::OK();
}

// Value of a libpq keyword, quoted so that blanks, quotes and backslashes in it
// stay part of the value.
std::string QuoteConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    // Inside the quotes a backslash or quote must be escaped, or it would alter or end the value:
    // it's becomes 'it\'s'. An empty value yields '', which libpq reads as empty.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// The mask has a fixed length, so it doesn't reveal the secret's, while an empty secret stays
// empty and shows as not set. The view points to static text and not into secret.
std::string_view Masked(const std::string& secret) { return secret.empty() ? "" : kMask; }

}  // namespace

Result<int64_t> ParseConfigInt(std::string_view s) {
  const Status invalid = InvalidArgument("invalid syntax");
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for this branch and is read as decimal.
  if (rest.size() >= 2 && rest[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[1])));
    if (p == 'x') {
      base = 16, rest.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, rest.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, rest.remove_prefix(2);
    } else {
      // After a plain leading zero the rest is octal: "010" gives 8, and "08" is refused because 8
      // is no octal digit.
      base = 8, rest.remove_prefix(1);
    }
  }
  // Catches empty input, a bare sign and a bare base marker such as "0x".
  if (rest.empty()) return invalid;
  // The largest magnitude allowed: a negative number may reach 2^63, one more than a positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : rest) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return invalid;
    }
    if (d >= base) return invalid;
    // Tests before multiplying, so v cannot wrap. For a positive decimal with v =
    // 922337203685477580, a next digit 7 passes, as (limit - 7) / 10 equals v; with 8 the quotient
    // is one less and the value is refused.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return InvalidArgument("value out of range");
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Negates in unsigned arithmetic, since 2^63 has no positive int64_t form; it comes out as
  // INT64_MIN.
  if (negative) return static_cast<int64_t>(~v + 1);
  return static_cast<int64_t>(v);
}

Result<bool> ParseConfigBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return InvalidArgument("invalid syntax");
}

std::string PostgresConfig::DBURI() const {
  return fmt::format(
      "user={} password={} dbname={} host={} port={} sslmode={} binary_parameters=yes", User,
      Password, Database, Host, Port, SslMode);
}

std::string PostgresConfig::LibpqConnInfo() const {
  return fmt::format("user={} password={} dbname={} host={} port={} sslmode={}",
                     QuoteConnValue(User), QuoteConnValue(Password), QuoteConnValue(Database),
                     QuoteConnValue(Host), Port, QuoteConnValue(SslMode));
}

std::string InfluxConfig::URL() const {
  return fmt::format("{}://{}:{}", SSL ? "https" : "http", Host, Port);
}

Result<Config> LoadConfig(std::string_view prefix, const EnvLookup& env) {
  Config c;
  for (const Setting& s : Settings(c)) {
    const std::string own = Prefixed(prefix, s.own_key);
    std::string key = s.group.empty()
                          ? own
                          : Prefixed(prefix, std::string(s.group) + "_" + std::string(s.own_key));
    std::optional<std::string> value = env(key);
    if (!value) {
      // key follows the variable actually read, so that a conversion error names the right one.
      key = own;
      value = env(own);
    }
    if (!value) {
      if (s.required) {
        return InvalidArgument(
            fmt::format("loading configuration: required key {} missing value", own));
      }
      continue;
    }
    // A number or flag set to "" fails here, as neither parser accepts empty text; it does not
    // fall back to the default.
    Status st = Assign(s, key, *value);
    if (!st.ok()) return st.WithContext("loading configuration");
  }
  // Neither project id is required in the table because one is enough. Here empty counts as
  // missing, so setting both to "" fails too.
  if (c.VESK.VESKProjectID.empty() && c.VESK.KubeProjectID.empty()) {
    return InvalidArgument("both k8s_project_id and vesk_project_id cannot be empty");
  }
  return c;
}

Result<LogSettings> LoadLogSettings(std::string_view prefix, const EnvLookup& env) {
  LogSettings out;
  const std::string level_key = Prefixed(prefix, "LOG_LEVEL");
  // The emptiness test lets a blank variable keep the default level instead of reaching
  // ParseLevel.
  if (std::optional<std::string> v = env(level_key); v && !v->empty()) {
    Result<Level> l = ParseLevel(*v);
    if (!l.ok()) return l.status().WithContext("loading configuration: " + level_key);
    out.level = *l;
  }
  const std::string format_key = Prefixed(prefix, "LOG_FORMAT");
  if (std::optional<std::string> v = env(format_key); v && !v->empty()) {
    Result<LogFormat> f = ParseLogFormat(*v);
    if (!f.ok()) return f.status().WithContext("loading configuration: " + format_key);
    out.format = *f;
  }
  return out;
}

std::string PrintableConfig(const Config& c) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // printed fields. A new secret must go through Masked here.
  nlohmann::ordered_json j;
  j["Debug"] = c.Debug;
  j["PurgeThreads"] = c.PurgeThreads;
  j["ServiceHost"] = c.ServiceHost;
  j["ServicePort"] = c.ServicePort;
  j["DB"] = {{"Host", c.DB.Host},         {"Port", c.DB.Port},
             {"User", c.DB.User},         {"Password", Masked(c.DB.Password)},
             {"Database", c.DB.Database}, {"Debug", c.DB.Debug},
             {"SslMode", c.DB.SslMode}};
  j["Redis"] = {
      {"Host", c.Redis.Host}, {"Port", c.Redis.Port}, {"Password", Masked(c.Redis.Password)}};
  j["Influx"] = {{"Host", c.Influx.Host},
                 {"Port", c.Influx.Port},
                 {"Token", Masked(c.Influx.Token)},
                 {"Database", c.Influx.Database}};
  j["VESK"] = {{"KubeProjectID", c.VESK.KubeProjectID},
               {"VESKProjectID", c.VESK.VESKProjectID},
               {"KubeRegion", c.VESK.KubeRegion}};
  return Encode(j);
}

}  // namespace vesk::worker
