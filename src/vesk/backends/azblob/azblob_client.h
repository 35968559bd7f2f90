#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/auth/azure_signer.h"
#include "vesk/base/clock.h"
#include "vesk/base/env.h"
#include "vesk/http/retry.h"
#include "vesk/http/transport.h"
#include "vesk/storage/object.h"

namespace vesk::azblob {

// The REST version every request names (x-ms-version) and the SAS version
// of a merge's copy sources.
inline constexpr const char* kApiVersion = "2021-08-06";

// Where the account's Blob service is and how to sign for it.
struct AzblobConfig {
  std::string scheme = "https";
  std::string host;       // authority: "acct.blob.core.windows.net" or "127.0.0.1:10000"
  std::string base_path;  // "" or, for a path-style endpoint, "/acct" (no final "/")
  auth::AzureSharedKey key;
};

// "Key=value;Key=value" as Azure's tools write connection strings; keys are
// matched without regard to case, values may hold "=".
std::map<std::string, std::string> ParseConnectionString(std::string_view text);

// The account from AZURE_STORAGE_ACCOUNT and its key from
// AZURE_STORAGE_ACCESS_KEY, each, when unset or empty, from AccountName and
// AccountKey of AZURE_STORAGE_CONNECTION_STRING; the endpoint from that
// string's BlobEndpoint, else "https://<account>.blob.<suffix>" with the
// suffix from AZURE_STORAGE_ENDPOINT_SUFFIX (else the string's
// EndpointSuffix, else "core.windows.net"). Failures, in this order:
// ErrMissingAzureStorageAccount, ErrMissingAzureAccessKey, "invalid
// credentials: ..." (a key that is not base64), "invalid Azure URL: ...".
Result<AzblobConfig> AzblobConfigFromEnv(const EnvLookup& env);

// Azure's rule for container names: 3 to 63 lowercase letters, digits and
// "-", beginning and ending with a letter or digit, no "--". Checked before
// a name goes into a request path, so that no name can reach another
// container or the account.
Status CheckContainerName(std::string_view container);

// The shared policy (network failures, 5xx, 429) and the Blob service's
// busy and time-out codes.
http::RetryPolicy DefaultAzblobRetryPolicy();

// The id of the block at `position` (from 0) of a merged compound: the two
// bytes of the position, high byte first, in standard base64 ("AAA=" for 0,
// "AQA=" for 256), four characters for every position up to 65535.
std::string MergeBlockId(size_t position);

// The kind of a failed answer: kAlreadyExists for the service's
// "...AlreadyExists" codes (ContainerAlreadyExists, BlobAlreadyExists; its
// other 409s, such as ContainerBeingDeleted, are not), else what the HTTP
// status names (HttpFailureCode: BlobNotFound, ContainerNotFound and every
// other 404 are kNotFound, 403 kPermissionDenied).
StatusCode AzureFailureCode(std::string_view code, int http_status);

// A failed answer as a Status: "<code>: <first line of the message> (status
// code: N, request id: R)", the code from x-ms-error-code (else the body's
// <Code>, else the HTTP status), kept with the HTTP status in the Status,
// of the kind AzureFailureCode gives.
Status AzureErrorStatus(int http_status, const http::Headers& headers, std::string_view body);

// A client of the Blob service REST interface: builds, signs (Shared Key;
// every attempt signed anew) and sends requests, retries what the policy
// allows (every request it sends is idempotent: a repeated Put Block or Put
// Block List stages or commits the same ids again), and turns every failed
// answer into a Status through AzureErrorStatus. Every request on a
// container checks the name first. Safe for concurrent use.
class AzblobClient {
 public:
  AzblobClient(AzblobConfig config, std::shared_ptr<http::Transport> transport, const Clock& clock,
               http::RetryPolicy retry);

  const AzblobConfig& config() const { return config_; }
  const Clock& clock() const { return clock_; }

  // Create Container: private, no metadata.
  Status CreateContainer(const std::string& container);
  // List Containers, every page, in the service's order.
  Result<std::vector<std::string>> ListContainers();
  // One page of List Blobs (flat); the service's page size.
  Result<ObjectPage> ListBlobsPage(const std::string& container, const std::string& prefix,
                                   const std::string& marker);
  // Every blob under prefix, page after page, until visit says stop.
  Status ListBlobs(const std::string& container, const std::string& prefix,
                   const ObjectVisitor& visit);
  // The answer of Get Blob with its body still to be read (the caller owns
  // Response::body).
  Result<http::Response> GetBlob(const std::string& container, const std::string& blob);
  // Put Blob of a block blob; body holds exactly length bytes and is resent
  // (rewound) on a retry.
  Status PutBlob(const std::string& container, const std::string& blob, ReadStream& body,
                 int64_t length);
  Status PutBlock(const std::string& container, const std::string& blob,
                  const std::string& block_id, ReadStream& body, int64_t length);
  // Put Block From URL of the whole source (source_url carries its own
  // authorization, a SAS, and is never logged or put in an error text).
  Status PutBlockFromUrl(const std::string& container, const std::string& blob,
                         const std::string& block_id, const std::string& source_url);
  // Put Block List: the ids, in order, as the latest blocks.
  Status PutBlockList(const std::string& container, const std::string& blob,
                      const std::vector<std::string>& block_ids);
  // Delete Blob with its snapshots.
  Status DeleteBlob(const std::string& container, const std::string& blob);

  // The blob's address (for a copy source), without a query.
  std::string BlobUrl(const std::string& container, const std::string& blob) const;

 private:
  http::Request NewRequest(const std::string& method, const std::string& container,
                           const std::string& blob) const;
  // Signs and sends with retries; the answer with its body still to be
  // read, or the failure it stands for.
  Result<http::Response> Send(http::Request& req, const std::string& container);
  // Send, then the whole answer body.
  Result<std::string> Call(http::Request& req, const std::string& container);

  const AzblobConfig config_;
  const std::shared_ptr<http::Transport> transport_;
  const Clock& clock_;
  const http::RetryPolicy retry_;
};

}  // namespace vesk::azblob
