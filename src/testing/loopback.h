#pragma once

namespace vesk::testing {

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int ConnectLoopback(int port);

}  // namespace vesk::testing
