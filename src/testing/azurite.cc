/*
 * Gives tests a store, a transport and a Node peer for one Azurite server that environment
 * variables describe. The settings are first gathered into one value, and everything else works
 * from it. The store is configured by a connection string and, by default, runs over a transport
 * shared by certificate file.
 */
#include "testing/azurite.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "testing/map_env.h"
#include "testing/process.h"

namespace vesk::testing {
namespace {

// Unset and empty variables both give "", since building a std::string from getenv's null would be
// undefined.
std::string Var(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::optional<Azurite> AzuriteServer() {
  Azurite a;
  a.endpoint = Var("VESK_TEST_AZURITE_ENDPOINT");
  a.account = Var("VESK_TEST_AZURITE_ACCOUNT");
  a.key = Var("VESK_TEST_AZURITE_KEY");
  a.ca_file = Var("VESK_TEST_AZURITE_CA");
  a.node_path = Var("VESK_TEST_AZURE_NODE_PATH");
  if (a.endpoint.empty() || a.account.empty() || a.key.empty()) return std::nullopt;
  return a;
}

std::map<std::string, std::string> AzuriteEnv(const Azurite& server) {
  return {{"STORAGE_MEDIA_TYPE", "azure.blob"},
          {"AZURE_STORAGE_CONNECTION_STRING",
           "DefaultEndpointsProtocol=https;AccountName=" + server.account +
               ";AccountKey=" + server.key + ";BlobEndpoint=" + server.endpoint + ";"}};
}

std::shared_ptr<http::Transport> AzuriteTransport(const Azurite& server) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<http::Transport>> transports;
  std::lock_guard<std::mutex> lock(mu);
  // The lookup adds a null entry for a new certificate file, which the branch below fills. The
  // lock covers both steps, so two threads asking first cannot each create a transport.
  auto& t = transports[server.ca_file];
  if (!t) {
    http::TransportOptions o;
    o.ca_file = server.ca_file;
    t = http::NewCurlTransport(o);
  }
  return t;
}

std::unique_ptr<AzblobImpl> MakeAzblob(const Azurite& server,
                                       std::shared_ptr<http::Transport> transport,
                                       Diagnostics diagnostics, int windows) {
  StoreOptions o;
  o.diagnostics = std::move(diagnostics);
  o.list_windows = windows;
  o.transport = transport ? std::move(transport) : AzuriteTransport(server);
  http::RetryPolicy retry = azblob::DefaultAzblobRetryPolicy();
  retry.base_delay = std::chrono::milliseconds(10);
  o.retry = retry;
  auto store = newAzblobImpl(MapEnv(AzuriteEnv(server)), o);
  // The failure's status text is dropped here: callers get only null and must check for it.
  return store.ok() ? std::move(*store) : nullptr;
}

std::optional<std::string> RunNodePeer(const Azurite& server, const std::string& script,
                                       const std::string& args) {
  if (server.node_path.empty()) return std::nullopt;
  // Quotes keep each setting one shell word; args stays outside them, so the shell splits it into
  // separate words.
  const std::string cmd = "NODE_PATH='" + server.node_path + "' NODE_EXTRA_CA_CERTS='" +
                          server.ca_file + "' VESK_PEER_ENDPOINT='" + server.endpoint +
                          "' VESK_PEER_ACCOUNT='" + server.account + "' VESK_PEER_KEY='" +
                          server.key + "' node " + script + " " + args;
  return CommandOutput(cmd);
}

}  // namespace vesk::testing
