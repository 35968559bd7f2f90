#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vesk/backends/azblob/azblob_impl.h"
#include "vesk/http/transport.h"

namespace vesk::testing {

// The Azurite server that scripts/servers/azurite.sh starts.
struct Azurite {
  std::string endpoint;  // https://127.0.0.1:PORT/devstoreaccount1
  std::string account;
  std::string key;
  std::string ca_file;    // its certificate
  std::string node_path;  // node_modules with @azure/storage-blob; may be empty
};

// From the VESK_TEST_AZURITE_* variables; nullopt when it is not running.
std::optional<Azurite> AzuriteServer();

// The settings that point the Azure store at the server: the connection
// string's BlobEndpoint, AccountName and AccountKey.
std::map<std::string, std::string> AzuriteEnv(const Azurite& server);

// A transport that trusts the server's certificate (shared by the tests).
std::shared_ptr<http::Transport> AzuriteTransport(const Azurite& server);

// An AzblobImpl on the server, with short retry waits; `transport` replaces
// AzuriteTransport when given; `diagnostics` receives the store's;
// `windows` is how many windows its chunk listings list at once.
std::unique_ptr<AzblobImpl> MakeAzblob(const Azurite& server,
                                       std::shared_ptr<http::Transport> transport = nullptr,
                                       Diagnostics diagnostics = {},
                                       int windows = kDefaultListWindows);

// Runs the node script with `args` and the server's settings in its
// environment (VESK_PEER_ENDPOINT, _ACCOUNT, _KEY; the certificate trusted);
// its standard output, or nullopt when it failed or node has no modules.
std::optional<std::string> RunNodePeer(const Azurite& server, const std::string& script,
                                       const std::string& args);

#ifdef VESK_SOURCE_DIR
// tests/tools/azblob_peer.js: the official JavaScript client, as another
// program would use the store.
inline std::optional<std::string> AzurePeer(const Azurite& server, const std::string& args) {
  return RunNodePeer(server, VESK_SOURCE_DIR "/tests/tools/azblob_peer.js", args);
}
#endif

}  // namespace vesk::testing
