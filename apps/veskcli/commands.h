#pragma once

#include <string>

#include "args.h"
#include "vesk/storage/diagnostics.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/store_options.h"

namespace vesk::cli {

// What one command printed as its JSON line.
struct CommandResult {
  std::string Error;  // "error": empty on success
  Names Chunks;       // "chunks", left out when empty
  Names Buckets;      // "buckets", left out when empty
};

// Makes the backend with New() and `store_options` and runs the command
// named by args.cmd. An unknown command runs nothing and succeeds.
CommandResult RunCommand(const Args& args, const StoreOptions& store_options);

// A diagnostics sink that writes each line, with its line end, to fd in one
// piece. Safe for concurrent use.
Diagnostics PrintDiagnostics(int fd);

// Writes the result to fd as one compact JSON line ending in "\n".
Status PrintResult(const CommandResult& result, int fd);

}  // namespace vesk::cli
