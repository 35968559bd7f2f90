#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesk/auth/google_credentials.h"
#include "vesk/backends/gcs/batch/batch.h"
#include "vesk/base/env.h"
#include "vesk/http/retry.h"
#include "vesk/http/transport.h"
#include "vesk/storage/deletion.h"
#include "vesk/storage/object.h"

namespace vesk::gcs {

// Where and how to reach Cloud Storage.
struct GcsConfig {
  std::string scheme = "https";
  std::string host = "storage.googleapis.com";
  std::string base_path;  // before "/storage/v1", without a final "/"
  // An emulator or test server (STORAGE_EMULATOR_HOST): no authorization.
  bool emulator = false;
};

// STORAGE_EMULATOR_HOST, as the Google client libraries read it:
// "host:port" (plain HTTP), or a URL "http(s)://host:port" whose path may
// end in "/storage/v1" (the Node.js client's form). Unset: Google's
// endpoint over TLS.
Result<GcsConfig> GcsConfigFromEnv(const EnvLookup& env);

// Retries as Google's client libraries make them: network failures, 429
// and 5xx, for calls that are safe to repeat.
http::RetryPolicy DefaultGcsRetryPolicy();

// The bucket resource that buckets.insert sends: name, location and one
// lifecycle rule that deletes objects `days` days after they were written.
std::string BucketInsertBody(const std::string& name, const std::string& location, int64_t days);

// A client of the Cloud Storage JSON API: builds requests, adds the bearer
// token (none for an emulator), sends them with retries where repeating is
// safe, and turns every failed answer into a Status (GoogleApiError).
// Deletions are formed here and sent in batch requests. Safe for
// concurrent use.
class GcsClient {
 public:
  // token: the access token for each request; unset for an emulator.
  GcsClient(GcsConfig config, std::function<Result<std::string>()> token,
            std::shared_ptr<http::Transport> transport, http::RetryPolicy retry);

  const GcsConfig& config() const { return config_; }

  // buckets.list of the project: one page (page_token "" for the first),
  // names only, and the next page's token ("" when none).
  Result<std::pair<std::vector<std::string>, std::string>> ListBucketsPage(
      const std::string& project, const std::string& prefix, const std::string& page_token);
  // Every page.
  Result<std::vector<std::string>> ListBuckets(const std::string& project,
                                               const std::string& prefix);
  // buckets.insert; not repeated (a second insert of a bucket made by the
  // first would answer 409).
  Status InsertBucket(const std::string& project, const std::string& name,
                      const std::string& location, int64_t days);
  // objects.list: one page.
  Result<ObjectPage> ListObjectsPage(const std::string& bucket, const std::string& prefix,
                                     const std::string& page_token);
  // Every object under prefix, page after page, each handed to visit in
  // listing order until it says stop.
  Status ListObjects(const std::string& bucket, const std::string& prefix,
                     const ObjectVisitor& visit);
  // objects.get in its media form: the answer with the content still to be
  // read (the caller owns Response::body).
  Result<http::Response> GetMedia(const std::string& bucket, const std::string& name);
  // objects.insert as one media upload streamed from body (length -1:
  // unknown, sent chunked). Not repeated: the API makes an upload safe to
  // repeat only under a precondition, which replacing an object cannot
  // state.
  Status InsertObject(const std::string& bucket, const std::string& name, ReadStream& body,
                      int64_t length);
  // objects.compose of sources (1 to 32, in order) into name; not repeated.
  Status Compose(const std::string& bucket, const std::string& name,
                 const std::vector<std::string>& sources);
  // objects.delete of one object.
  Status DeleteObject(const std::string& bucket, const std::string& name);
  // The objects.delete request, for capture into a batch.
  http::Request DeleteRequest(const std::string& bucket, const std::string& name) const;
  // Deletes names of one bucket through batch requests of at most 100
  // calls, with a batch queue of its own; returns the names the service
  // refused. An absent object counts as deleted; a call answered with 429
  // or 5xx is sent again in a later batch while the retry policy allows. A
  // failure of a batch request itself is the Status.
  Result<std::vector<KeyRefusal>> DeleteKeys(const std::string& bucket,
                                             const std::vector<std::string>& names);
  // A batch queue whose requests go through this client.
  batch::Service NewBatch();

  // Sends with the bearer token and retries; the answer (2xx) with its body
  // still to be read, or the failure it stands for.
  Result<http::Response> Send(http::Request& req);

 private:
  http::Request NewRequest(const std::string& method, const std::string& path) const;
  Result<std::string> Call(http::Request& req);

  const GcsConfig config_;
  const std::function<Result<std::string>()> token_;
  const std::shared_ptr<http::Transport> transport_;
  const http::RetryPolicy retry_;
};

// The JSON API path of a bucket's object: "/storage/v1/b/<bucket>/o/<name>"
// with both escaped as one path segment each ("/" in a name is %2F).
std::string ObjectPath(const std::string& base_path, const std::string& bucket,
                       const std::string& name);

}  // namespace vesk::gcs
