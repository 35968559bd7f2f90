#pragma once

namespace vesk::testing {

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int ConnectLoopback(int port);

// A port of 127.0.0.1 that nothing listens on: bound once by the system's
// choice, then freed (for a server the test starts itself).
int FreeLoopbackPort();

}  // namespace vesk::testing
