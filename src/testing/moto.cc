/*
 * Describes S3 test servers from environment variables, then turns a description into backend
 * settings or into a shell command run with the server's keys. An empty endpoint is the one sign
 * that a server is not running, so the factories fill in `missing` for the skip message. The
 * overloads that take a bare endpoint start from Moto() and swap the endpoint in, which keeps the
 * default keys.
 */
#include "testing/moto.h"

#include <cstdio>
#include <cstdlib>

#include "testing/process.h"
#include "vesk/base/random.h"

namespace vesk::testing {
namespace {

std::string Env(const char* name) {
  // An unset variable and an empty one read the same.
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A value for a POSIX shell, in single quotes.
std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Single quotes cannot hold a single quote, so it closes the string, adds an escaped quote
      // and reopens: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

S3Server Moto() {
  S3Server s;
  s.name = "moto";
  s.endpoint = Env("VESK_TEST_S3_ENDPOINT");
  s.missing = "VESK_TEST_S3_ENDPOINT is not set: start moto (scripts/servers/moto.sh)";
  return s;
}

S3Server S3ServerFromEnv(const std::string& name, const char* endpoint_var, const char* key_var,
                         const char* secret_var, const std::string& missing) {
  S3Server s;
  s.name = name;
  s.endpoint = Env(endpoint_var);
  s.access_key = Env(key_var);
  s.secret_key = Env(secret_var);
  // Callers look only at the endpoint, so a missing key has to clear it too.
  if (s.access_key.empty() || s.secret_key.empty()) s.endpoint.clear();
  s.missing = missing;
  return s;
}

S3Server MotoCheckingSignatures() {
  S3Server s = S3ServerFromEnv(
      "moto", "VESK_TEST_S3_AUTH_ENDPOINT", "VESK_TEST_S3_AUTH_KEY", "VESK_TEST_S3_AUTH_SECRET",
      "VESK_TEST_S3_AUTH_ENDPOINT is not set: start moto (scripts/servers/moto.sh)");
  s.checks_signatures = true;
  return s;
}

std::optional<std::string> MotoEndpoint() {
  S3Server s = Moto();
  if (s.endpoint.empty()) return std::nullopt;
  return s.endpoint;
}

std::map<std::string, std::string> S3Env(const S3Server& server) {
  return {{"STORAGE_MEDIA_TYPE", "aws.s3"},
          {"AWS_ENDPOINT_URL_S3", server.endpoint},
          {"AWS_ACCESS_KEY_ID", server.access_key},
          {"AWS_SECRET_ACCESS_KEY", server.secret_key}};
}

std::map<std::string, std::string> MotoEnv(const std::string& endpoint) {
  S3Server s = Moto();
  s.endpoint = endpoint;
  return S3Env(s);
}

std::string UniqueBucket(std::string_view prefix) {
  std::string out(prefix);
  out += "-";
  // Twelve base-26 digits, lowest first: r = 27 gives "bb" and then ten "a"s. r must not be
  // negative, or the remainder would fall outside a to z.
  int64_t r = RandomInt63();
  for (int i = 0; i < 12; ++i) {
    out.push_back(static_cast<char>('a' + r % 26));
    r /= 26;
  }
  return out;
}

std::optional<std::string> RunWithKeys(const S3Server& server, const std::string& script,
                                       const std::string& args) {
  // The assignments before the command reach that command alone. Only the keys are quoted: script,
  // endpoint and args go to the shell as written, so script may be "python3 FILE" and args several
  // words, and callers quote what needs it.
  const std::string cmd = "AWS_ACCESS_KEY_ID=" + ShellQuoted(server.access_key) +
                          " AWS_SECRET_ACCESS_KEY=" + ShellQuoted(server.secret_key) + " " +
                          script + " " + server.endpoint + " " + args;
  return CommandOutput(cmd);
}

std::optional<std::string> RunWithTestKeys(const std::string& script, const std::string& endpoint,
                                           const std::string& args) {
  S3Server s = Moto();
  s.endpoint = endpoint;
  return RunWithKeys(s, script, args);
}

}  // namespace vesk::testing
