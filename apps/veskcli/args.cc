/*
 * Turns command-line words into an Args and finds the first required value a command lacks.
 * Parsing judges only the form of each argument, since keys may come in any order and the command
 * is not known until all are read; the check per command therefore runs afterwards, on the filled
 * Args. Both report a problem as a bare name, which the usage printer puts into its error line
 * before it ends the process.
 */
#include "args.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "vesk/base/decimal.h"

namespace vesk::cli {
namespace {

bool ParseInt64(std::string_view s, int64_t* out) {
  return ParseDecimal(s, out) == DecimalError::kNone;
}

// The parts are views into s, so the text behind it must outlive them. Empty parts are kept and
// there is at least one: "a=" gives "a" and "", "a=b=c" gives three.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

bool In(const std::string& cmd, std::initializer_list<std::string_view> cmds) {
  for (std::string_view c : cmds) {
    if (cmd == c) return true;
  }
  return false;
}

}  // namespace

bool ParseArgs(int argc, const char* const* argv, Args* args, std::string* bad) {
  // Read before the loop so that a project= argument wins. getenv returns null for a variable that
  // is not set, and a std::string must not be built from null.
  const char* project = std::getenv("K8S_PROJECT_ID");
  args->project = project ? project : "";
  for (int i = 1; i < argc; ++i) {
    const std::vector<std::string_view> kv = Split(argv[i], '=');
    // Exactly one '=' is needed: "cmd=" passes with an empty value, "cmd" and "a=b=c" are refused.
    // This also holds for arguments after slave, as the test comes first.
    if (kv.size() != 2) {
      *bad = argv[i];
      return false;
    }
    const std::string_view key = kv[0];
    const std::string value(kv[1]);
    if (key == "slave") {
      args->slave = value;
      continue;
    }
    if (key == "port") {
      // Unlike the other numbers, a port that does not parse is no error: it becomes 0 and reading
      // goes on.
      if (!ParseInt64(value, &args->port)) args->port = 0;
      continue;
    }
    if (!args->slave.empty()) continue;

    int64_t n = 0;
    if (key == "utc_from" || key == "utc_to") {
      if (!ParseInt64(value, &n)) {
        *bad = std::string(key);
        return false;
      }
      (key == "utc_from" ? args->utc_from : args->utc_to) = Time::FromUnix(n);
    } else if (key == "lifespan") {
      if (!ParseInt64(value, &args->lifespan)) {
        *bad = "lifespan";
        return false;
      }
    } else if (key == "streams") {
      if (value == "all") {
        // Replaces what earlier streams arguments gave, while a CSV list adds to it: streams=5
        // streams=all streams=3 ends as 0, 1, 3.
        args->streams = std::vector<int64_t>{0, 1};
        continue;
      }
      if (!args->streams) args->streams.emplace();
      for (std::string_view s : Split(value, ',')) {
        if (!ParseInt64(s, &n)) {
          *bad = "streams";
          return false;
        }
        args->streams->push_back(n);
      }
    } else if (key == "cmd") {
      args->cmd = value;
    } else if (key == "objid") {
      args->objid = value;
    } else if (key == "bucket") {
      args->bucket = value;
    } else if (key == "bucket_from") {
      args->bucket_from = value;
    } else if (key == "bucket_to") {
      args->bucket_to = value;
    } else if (key == "project") {
      args->project = value;
    } else if (key == "file_from") {
      args->file_from = value;
    } else if (key == "file_to") {
      args->file_to = value;
    } else if (key == "suffix") {
      args->suffix = value;
    }
  }
  return true;
}

std::optional<std::string> CheckArgs(const Args& a) {
  const std::string& c = a.cmd;
  if (c.empty()) return "cmd";
  if (a.objid.empty() && In(c, {"list", "move", "delete"})) return "objid";
  if (!a.streams && In(c, {"list", "delete"})) return "streams";
  if (a.bucket.empty() && In(c, {"create", "get"})) return "bucket";
  if (a.bucket_from.empty() && c == "move") return "bucket_from";
  if (a.bucket_to.empty() && c == "move") return "bucket_to";
  if (a.utc_from.IsUnset() && c == "list") return "utc_from";
  if (a.utc_to.IsUnset() && In(c, {"list", "delete"})) return "utc_to";
  // Zero is also the default, so an explicit lifespan=0 counts as absent.
  if (a.lifespan == 0 && c == "create") return "lifespan";
  if (a.file_to.empty() && c == "get") return "file_to";
  if (a.file_from.empty() && c == "get") return "file_from";
  return std::nullopt;
}

void Usage(const std::string& bad) {
  if (!bad.empty())
    std::fprintf(stderr, "ERROR: Invalid or absent command line arg: %s\n", bad.c_str());
  std::fputs(
      "Usage: "
      "veskcli cmd=list|create|move|delete|ls|get|buckets|upload|rm|rmrf objid=<obiect id> "
      "streams=<CSV list of streams> bucket=<name> [project=<id>] utc_from=<unix ts> "
      "utc_to=<unix ts> file_from=<path> file_to=<path>\n"
      "If 'slave=stdin|socket' argument specified, then program runs in slave mode and expects "
      "commands to its stdin or tcp socket localhost:3333, or you can specify any port using "
      "'port=value' argument\n",
      stderr);
  std::exit(1);
}

}  // namespace vesk::cli
