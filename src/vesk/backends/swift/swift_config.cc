/*
 * Builds a SwiftConfig from an environment lookup. SwiftConfigFromEnv reads the variables one
 * after another through a Reader, whose Text copies strings and whose Parse hands the raw value to
 * a callback that checks and stores it. The first failure stays in the Reader and turns the later
 * reads into no-ops, so it is tested once, at the end. The order of the reads is the precedence
 * between variables that fill the same field, so moving a line can change which one wins.
 */
#include "vesk/backends/swift/swift_config.h"

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "vesk/base/decimal.h"

namespace vesk::swift {
namespace {

Status ReadFailure(std::string_view name, std::string_view why) {
  return InvalidArgument(fmt::format("failed to read env var \"{}\": {}", name, why));
}

// One setting: reads `name` into the setting unless it is filled already.
// parse returns the reason a value cannot be read, or "".
struct Reader {
  // Held by reference, so a Reader must not outlive the lookup it was made from.
  const EnvLookup& env;
  Status failure;

  // An empty field counts as unfilled, so a variable that is set but empty leaves the field open
  // to a later one.
  void Text(std::string_view name, std::string& field) {
    if (!failure.ok() || !field.empty()) return;
    if (auto v = env(name)) field = *v;
  }
  // Needs a flag because these settings start with defaults that cannot be told from values
  // already read. An empty variable counts as unset and leaves the flag down.
  void Parse(std::string_view name, bool& filled,
             const std::function<std::string(const std::string&)>& parse) {
    if (!failure.ok() || filled) return;
    auto v = env(name);
    if (!v || v->empty()) return;
    const std::string why = parse(*v);
    if (!why.empty()) {
      failure = ReadFailure(name, why);
      return;
    }
    filled = true;
  }
};

// Leaves *out untouched on failure, so the callers' n stays 0 there.
std::string ParseInt(const std::string& v, int64_t* out) {
  if (ParseDecimal(v, out) != DecimalError::kNone) {
    return fmt::format("invalid decimal integer \"{}\"", v);
  }
  return "";
}

// Takes just these spellings: "yes" or "tRUE" is an error, not false.
std::string ParseBool(const std::string& v, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) {
      *out = true;
      return "";
    }
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) {
      *out = false;
      return "";
    }
  }
  return fmt::format("invalid truth value \"{}\"", v);
}

// Cuts to whole milliseconds: "1500us" gives 1 ms and "500us" gives 0.
std::string ParseMillis(const std::string& v, std::chrono::milliseconds* out) {
  auto d = ParseDuration(v);
  if (!d) return fmt::format("invalid duration \"{}\"", v);
  *out = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  return "";
}

}  // namespace

// Sums number-and-unit pairs in nanoseconds and applies the one leading sign to the whole:
// "-1m30s" adds 60e9 and 30e9 and returns -90e9.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; a sign before it is already gone here.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    long double value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i++] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    // One digit on either side of the dot is enough: ".5s" and "5.s" pass, ".s" does not.
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, so "ms" is taken whole and never read as "m".
    size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double ns;
    // Microseconds have three spellings: "us", and the UTF-8 forms of the micro sign and of the
    // Greek letter mu.
    if (unit == "ns") {
      ns = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      ns = 1e3L;
    } else if (unit == "ms") {
      ns = 1e6L;
    } else if (unit == "s") {
      ns = 1e9L;
    } else if (unit == "m") {
      ns = 60e9L;
    } else if (unit == "h") {
      ns = 3600e9L;
    } else {
      return std::nullopt;
    }
    total += value * ns;
    // Stays just below the int64_t maximum of about 9.22e18, so neither the rounding nor the
    // negation below can overflow. Checked after every pair, before anything is converted.
    if (total > 9.2e18L) return std::nullopt;
  }
  const auto n = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(negative ? -n : n);
}

Result<SwiftConfig> SwiftConfigFromEnv(const EnvLookup& env) {
  SwiftConfig c;
  auth::SwiftAuthSettings& a = c.auth;
  Reader r{env, Status::OK()};
  bool retries_set = false, agent_set = false, connect_set = false, timeout_set = false;
  bool version_set = false, internal_set = false;

  r.Text("OS_USER_DOMAIN_NAME", a.user_domain_name);
  r.Text("OS_USER_DOMAIN_ID", a.user_domain_id);
  r.Text("OS_USERNAME", a.user_name);
  r.Text("OS_USER_ID", a.user_id);
  r.Text("OS_PASSWORD", a.password);
  r.Text("OS_AUTH_URL", a.auth_url);
  r.Parse(kRetriesVar, retries_set, [&](const std::string& v) {
    int64_t n = 0;
    std::string why = ParseInt(v, &n);
    // The range check also means that the narrowing to int below changes no accepted value. A
    // rejected value may still reach c, but the failure keeps c from being returned.
    if (why.empty() && (n < 0 || n > 100)) why = fmt::format("retries {} out of 0..100", n);
    c.retries = static_cast<int>(n);
    return why;
  });
  // Goes through Parse although it is plain text: user_agent has a non-empty default, so Text
  // would take it as filled and never read the variable.
  r.Parse(kUserAgentVar, agent_set, [&](const std::string& v) {
    c.user_agent = v;
    return std::string();
  });
  r.Parse(kConnectTimeoutVar, connect_set,
          [&](const std::string& v) { return ParseMillis(v, &c.connect_timeout); });
  r.Parse(kTimeoutVar, timeout_set,
          [&](const std::string& v) { return ParseMillis(v, &c.timeout); });
  r.Text("OS_REGION_NAME", a.region);
  r.Parse("ST_AUTH_VERSION", version_set, [&](const std::string& v) {
    int64_t n = 0;
    std::string why = ParseInt(v, &n);
    if (why.empty() && (n < 0 || n > 3)) why = fmt::format("unknown auth version {}", n);
    a.version = static_cast<int>(n);
    return why;
  });
  r.Parse(kInternalVar, internal_set,
          [&](const std::string& v) { return ParseBool(v, &a.internal); });
  // Tenant and project are two names for one field; the project variable counts only when the
  // tenant one is unset or empty.
  r.Text("OS_TENANT_NAME", a.tenant);
  r.Text("OS_PROJECT_NAME", a.tenant);
  r.Text("OS_TENANT_ID", a.tenant_id);
  r.Text("OS_PROJECT_ID", a.tenant_id);
  r.Text("OS_ENDPOINT_TYPE", a.endpoint_type);
  r.Text("OS_PROJECT_DOMAIN_NAME", a.tenant_domain_name);
  r.Text("OS_PROJECT_DOMAIN_ID", a.tenant_domain_id);
  r.Text("OS_TRUST_ID", a.trust_id);
  r.Text("OS_STORAGE_URL", c.storage_url);
  r.Text("OS_AUTH_TOKEN", c.token);
  // The ST_ variables come last, as fallbacks for a password, user name or address that the OS_
  // ones left empty.
  r.Text("ST_KEY", a.password);
  r.Text("ST_USER", a.user_name);
  r.Text("ST_AUTH", a.auth_url);
  if (!r.failure.ok()) return r.failure;
  return c;
}

}  // namespace vesk::swift
