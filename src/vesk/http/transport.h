#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "vesk/base/env.h"
#include "vesk/base/status.h"
#include "vesk/http/message.h"

namespace vesk::http {

// Sends HTTP requests. Implementations are safe for concurrent use: one
// transport serves every store client of the process.
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends req and returns once the answer's status line and headers have
  // arrived; its body is then pulled from Response::body. Any HTTP status is
  // an answer, not a failure. Fails with StatusCode::kUnavailable when no
  // answer came (refused connection, unknown host, TLS failure, connect
  // time-out, stall). req.body_stream is read during the call and must stay
  // valid until the response body is closed.
  virtual Result<Response> Send(const Request& req) = 0;
};

struct TransportOptions {
  // Time allowed to set up the connection (name lookup, TCP and TLS).
  std::chrono::milliseconds connect_timeout{5000};
  // An exchange in which no byte moves in either direction for this long is
  // given up, so a server that stops answering ends in an error, not a hang.
  // Requests may ask for a longer wait (Request::stall_timeout).
  std::chrono::milliseconds stall_timeout{60000};
  // CA bundle for TLS peer verification; empty takes the system's.
  std::string ca_file;
  // Idle connections (with their handles) kept for reuse.
  size_t max_idle = 64;
  // Answer bytes buffered ahead of the reader before the transfer pauses.
  size_t max_buffered = 1 << 20;
  // Hosts reached without a proxy (CURLOPT_NOPROXY); loopback always.
  std::string no_proxy = "localhost,127.0.0.1,::1";
};

// Whose CA settings a client reads. SSL_CERT_FILE and CURL_CA_BUNDLE are
// read by every client; AWS_CA_BUNDLE is a setting of the AWS tools, read
// only by the clients of the AWS-style stores (S3, MinIO, OSS) and of AWS's
// own services, before the other two.
enum class CaSettings { kCommon, kAws };

// The CA bundle the environment names for a client of that kind: the first
// of AWS_CA_BUNDLE (kAws only), SSL_CERT_FILE and CURL_CA_BUNDLE that is
// set and not empty; "" (the system's bundle) when none is.
std::string CaBundleFromEnv(const EnvLookup& env, CaSettings settings);

// Defaults, with NO_PROXY and the CA bundle of CaBundleFromEnv.
TransportOptions TransportOptionsFromEnv(const EnvLookup& env, CaSettings settings);

// The libcurl transport: connections and TLS sessions are kept and reused
// across requests and threads; answers stream with bounded memory; request
// bodies stream from their ReadStream. TLS peers are always verified.
std::shared_ptr<Transport> NewCurlTransport(TransportOptions options);

// The process-wide libcurl transport for these options: one per distinct
// set of options, made on first use and never freed, so that every store
// with the same settings shares its connections. Safe for concurrent use.
std::shared_ptr<Transport> SharedTransport(const TransportOptions& options);

// The shared transport for the process environment's common settings
// (CaSettings::kCommon).
std::shared_ptr<Transport> DefaultTransport();

// Reads a whole answer body of at most `limit` bytes and closes it; a longer
// body is an error.
Result<std::string> ReadBody(Response& response, size_t limit = 16 << 20);

}  // namespace vesk::http
