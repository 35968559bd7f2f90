#pragma once

#include <atomic>
#include <cstdint>

namespace vesk::server {

// Open TCP connections of the command server.
extern std::atomic<int32_t> clientCount;

// Serves the command loop on TCP "localhost:<port>" (0: the system picks a
// port, which the "Listening" log line shows), one thread and one backend
// per connection, for ever. Failing to listen, or an accept error other than
// a passing shortage of descriptors or memory, is logged and ends the process
// with exit status 1.
void HandleConnections(int64_t port);

}  // namespace vesk::server
