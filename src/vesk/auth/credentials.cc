/*
 * Finds the AWS keys of the process. LoadAwsCredentials takes them from the environment when both
 * id and secret are there. Otherwise SharedCredentialsPath picks a file, ReadIniSection reads one
 * profile of it into a map, and KeysOf turns that map into credentials. The first of these steps
 * that yields nothing ends the lookup with a status from NoCredentials that names the reason.
 */
#include "vesk/auth/credentials.h"

#include <fstream>
#include <map>

#include <fmt/format.h>

namespace vesk::auth {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is dropped too, so a file with CRLF line ends reads the same as one with
  // LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::map<std::string, std::string>> ReadIniSection(std::istream& in,
                                                                 const std::string& profile) {
  std::optional<std::map<std::string, std::string>> found;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // A line that passes has at least two characters, since its first and last differ, so size() -
    // 2 cannot wrap around.
    if (t.front() == '[' && t.back() == ']') {
      inside = Trim(std::string_view(t).substr(1, t.size() - 2)) == profile;
      // The map is made once: a section that appears again adds to it, and a later value replaces
      // an earlier one for the same key.
      if (inside && !found) found.emplace();
      continue;
    }
    if (!inside) continue;
    // Only the first "=" splits the line, so a value may itself contain "=".
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    (*found)[Trim(std::string_view(t).substr(0, eq))] = Trim(std::string_view(t).substr(eq + 1));
  }
  return found;
}

namespace {

// The text states that the environment pair is incomplete, so call this only after that check.
Status NoCredentials(std::string_view why) {
  return Status(StatusCode::kPermissionDenied,
                fmt::format("no AWS credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are "
                            "not both set, and {}",
                            why));
}

}  // namespace

std::optional<Credentials> KeysOf(const std::map<std::string, std::string>& section) {
  auto get = [&](const char* k) {
    auto it = section.find(k);
    return it == section.end() ? std::string() : it->second;
  };
  Credentials c{get("aws_access_key_id"), get("aws_secret_access_key"), get("aws_session_token")};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return std::nullopt;
  return c;
}

std::string SharedCredentialsPath(const EnvLookup& env) {
  std::string path = EnvOr(env, "AWS_SHARED_CREDENTIALS_FILE");
  if (!path.empty()) return path;
  const std::string home = EnvOr(env, "HOME");
  return home.empty() ? std::string() : home + "/.aws/credentials";
}

Result<Credentials> LoadAwsCredentials(const EnvLookup& env) {
  Credentials c;
  c.access_key_id = EnvOr(env, "AWS_ACCESS_KEY_ID");
  c.secret_access_key = EnvOr(env, "AWS_SECRET_ACCESS_KEY");
  // With only one of the two set, both are dropped in favour of the file, so an id is not paired
  // with a secret from elsewhere.
  if (!c.access_key_id.empty() && !c.secret_access_key.empty()) {
    c.session_token = EnvOr(env, "AWS_SESSION_TOKEN");
    return c;
  }

  const std::string path = SharedCredentialsPath(env);
  if (path.empty()) return NoCredentials("HOME is not set to find ~/.aws/credentials");
  std::string profile = EnvOr(env, "AWS_PROFILE");
  if (profile.empty()) profile = "default";
  std::ifstream in(path);
  if (!in) return NoCredentials(fmt::format("the credentials file {} cannot be read", path));
  auto values = ReadIniSection(in, profile);
  if (!values) return NoCredentials(fmt::format("{} has no profile '{}'", path, profile));
  std::optional<Credentials> keys = KeysOf(*values);
  if (!keys) {
    return NoCredentials(fmt::format(
        "profile '{}' of {} lacks aws_access_key_id or aws_secret_access_key", profile, path));
  }
  return *keys;
}

}  // namespace vesk::auth
