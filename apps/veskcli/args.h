#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/base/time.h"

namespace vesk::cli {

// The command line, read once at start.
struct Args {
  std::string cmd;
  std::string objid;
  std::optional<std::vector<int64_t>> streams;  // nullopt: never given
  std::string bucket;
  std::string bucket_from;
  std::string bucket_to;
  std::string project;  // defaults to $K8S_PROJECT_ID
  Time utc_from;        // unset unless given
  Time utc_to;
  int64_t lifespan = 0;
  std::string slave;
  int64_t port = 3333;
  std::string file_from;
  std::string file_to;
  std::string suffix;
};

// Reads key=value arguments (argv[1..]) left to right. Once `slave` is set,
// only `slave` and `port` are read any more. On a malformed argument or
// value returns false with *bad naming the argument or key.
bool ParseArgs(int argc, const char* const* argv, Args* args, std::string* bad);

// The checks of required keys per command, in their fixed order; the name
// of the first missing key, or nullopt. Not for slave mode.
std::optional<std::string> CheckArgs(const Args& args);

// Prints the usage text (after an error line naming `bad`, when given) to
// standard error and exits with status 1.
[[noreturn]] void Usage(const std::string& bad);

}  // namespace vesk::cli
