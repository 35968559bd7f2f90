#pragma once

#include <atomic>
#include <cstdint>

#include "vesk/storage/store_options.h"

namespace vesk::server {

// Open TCP connections of the command server.
extern std::atomic<int32_t> clientCount;

// Serves the command loop on TCP "localhost:<port>" (0: the system picks a
// port, which the "Listening" log line shows), one thread and one backend
// per connection, for ever. Failing to listen, or an accept error other than
// a passing shortage of descriptors or memory, is logged and ends the process
// with exit status 1. Every connection's backend gets `store_options`.
void HandleConnections(int64_t port, const StoreOptions& store_options = {});

}  // namespace vesk::server
