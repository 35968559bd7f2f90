#pragma once

#include <string>

#include "args.h"
#include "vesk/storage/iface.h"

namespace vesk::cli {

// What one command printed as its JSON line.
struct CommandResult {
  std::string Error;  // "error": empty on success
  Names Chunks;       // "chunks", left out when empty
  Names Buckets;      // "buckets", left out when empty
};

// Makes the backend with New() and runs the command named by args.cmd. An
// unknown command runs nothing and succeeds.
CommandResult RunCommand(const Args& args);

// Writes the result to fd as one compact JSON line ending in "\n".
Status PrintResult(const CommandResult& result, int fd);

}  // namespace vesk::cli
