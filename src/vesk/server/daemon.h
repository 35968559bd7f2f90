#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "vesk/storage/store_options.h"

namespace vesk::server {

// Open TCP connections of the command server.
extern std::atomic<int32_t> clientCount;

// What any one client can hold of the server. Connections beyond
// kMaxClients are closed as soon as they are accepted (the client sees its
// connection end before any answer). A connection may stay idle between
// requests for as long as it likes (recorders keep one open for hours),
// but a request that has begun must be complete within the request limit,
// and an upload's payload or a download's data must keep moving: no read
// or write may wait longer than the stall limit.
inline constexpr int32_t kMaxClients = 128;
inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::chrono::seconds kStallLimit{30};

// Serves the command loop on TCP "localhost:<port>" (0: the system picks a
// port, which the "Listening" log line shows), one thread and one backend
// per connection, for ever. Failing to listen, or an accept error other than
// a passing shortage of descriptors or memory, is logged and ends the process
// with exit status 1. Every connection's backend gets `store_options`.
void HandleConnections(int64_t port, const StoreOptions& store_options = {});

}  // namespace vesk::server
