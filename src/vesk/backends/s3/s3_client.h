#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vesk/auth/aws_chain.h"
#include "vesk/auth/sigv4.h"
#include "vesk/backends/s3/s3_errors.h"
#include "vesk/backends/s3/s3_xml.h"
#include "vesk/base/clock.h"
#include "vesk/base/env.h"
#include "vesk/http/retry.h"
#include "vesk/http/transport.h"
#include "vesk/storage/walk.h"

namespace vesk::s3 {

// What HeadObject tells of an object.
struct ObjectHead {
  int64_t size = 0;
  std::string etag;
};

// Where and how to reach S3.
struct S3Config {
  std::string region = "us-east-1";
  std::string scheme = "https";
  std::string host;       // the endpoint's authority
  std::string base_path;  // path of a custom endpoint, without a final "/"
  // Path-style addressing ("host/bucket/key"); otherwise a bucket whose
  // name allows it goes into the host name ("bucket.host/key").
  bool path_style = false;
  // Set when the endpoint settings are unusable: every request fails with it.
  Status invalid;
  // Where the keys come from, asked before every request; unset takes the
  // AWS chain (auth::AwsCredentialChain). Credentials with an empty key id send
  // the request unsigned (anonymous access).
  std::function<Result<auth::Credentials>()> credentials;
};

// Region from STORAGE_MEDIA_S3_REGION (default "us-east-1") and that
// region's standard endpoint, virtual-hosted style over TLS; an endpoint URL
// in AWS_ENDPOINT_URL_S3 or else AWS_ENDPOINT_URL replaces it (path style
// then), as in the AWS SDKs, unless AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is
// "true".
S3Config S3ConfigFromEnv(const EnvLookup& env);

// The retry policy of the S3 client: the SDKs' standard one, with S3's
// throttling and transient error codes.
http::RetryPolicy DefaultS3RetryPolicy();

// A client of the S3 REST interface: builds, signs (Signature V4, with
// credentials looked up for every request, see auth::AwsCredentialChain) and
// sends requests, retries what the policy allows, and turns every failed
// answer into a Status through one function (S3ErrorStatus). Safe for
// concurrent use.
class S3Client {
 public:
  S3Client(S3Config config, std::shared_ptr<http::Transport> transport, EnvLookup env,
           const Clock& clock, http::RetryPolicy retry);

  const S3Config& config() const { return config_; }

  Result<std::vector<std::string>> ListBuckets();
  // No location constraint in us-east-1; the region's name elsewhere.
  Status CreateBucket(const std::string& bucket);
  Status PutBucketLifecycle(const std::string& bucket, const std::string& rule_id, int64_t days);
  // OK when the bucket exists and may be reached; a 404 answer is a failure
  // with the HTTP status kept (the answer to HEAD has no body).
  Status HeadBucket(const std::string& bucket);

  // One page of ListObjects (version 1). max_keys 0 leaves the page size to
  // the service.
  Result<ObjectPage> ListObjectsPage(const std::string& bucket, const std::string& prefix,
                                     const std::string& marker, int max_keys = 0);
  // Every object under prefix, page after page (marker paging), each handed
  // to visit in listing order until it says stop; no further page is asked
  // for after a stop.
  Status ListObjects(const std::string& bucket, const std::string& prefix,
                     const ObjectVisitor& visit, int max_keys = 0);

  // The answer of GetObject with its body still to be read (the caller owns
  // Response::body). range ("bytes=first-last") asks for part of the object
  // (answered 206 with Content-Range); empty asks for all of it.
  Result<http::Response> GetObject(const std::string& bucket, const std::string& key,
                                   const std::string& range = "");
  // body must be able to rewind (it is resent on a retry); length is the
  // number of bytes it holds. An empty content_type sends none.
  Status PutObject(const std::string& bucket, const std::string& key, ReadStream& body,
                   int64_t length, const std::string& content_type = "");
  // The object's size and entity tag (quoted); a missing object is a
  // failure with the HTTP status kept (the answer to HEAD has no body).
  Result<ObjectHead> HeadObject(const std::string& bucket, const std::string& key);
  Status DeleteObject(const std::string& bucket, const std::string& key);
  // Server-side copy of a whole object of at most 5 GiB; returns the new
  // object's ETag.
  Result<std::string> CopyObject(const std::string& bucket, const std::string& key,
                                 const std::string& src_bucket, const std::string& src_key);
  // Without the quiet flag: the answer lists every deleted key.
  Result<DeleteResult> DeleteObjects(const std::string& bucket,
                                     const std::vector<std::string>& keys);
  // DeleteObjects as the shared deletion runs take it: the refused keys.
  Result<std::vector<KeyRefusal>> DeleteKeys(const std::string& bucket,
                                             const std::vector<std::string>& keys);

  Result<std::string> CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                            const std::string& content_type = "");
  // Both return the part's ETag.
  Result<std::string> UploadPart(const std::string& bucket, const std::string& key,
                                 const std::string& upload_id, int part, ReadStream& body,
                                 int64_t length);
  // range ("bytes=first-last") copies part of the source; empty copies it
  // whole.
  Result<std::string> UploadPartCopy(const std::string& bucket, const std::string& key,
                                     const std::string& upload_id, int part,
                                     const std::string& src_bucket, const std::string& src_key,
                                     const std::string& range = "");
  // Parts as (number, ETag) in order; returns the object's ETag, empty
  // when the answer does not give it (HeadObject then tells it).
  Result<std::string> CompleteMultipartUpload(
      const std::string& bucket, const std::string& key, const std::string& upload_id,
      const std::vector<std::pair<int, std::string>>& parts);
  Status AbortMultipartUpload(const std::string& bucket, const std::string& key,
                              const std::string& upload_id);

 private:
  struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;
  };
  // The request for an object (or, with an empty key, the bucket; with an
  // empty bucket too, the service).
  http::Request NewRequest(const std::string& method, const std::string& bucket,
                           const std::string& key) const;
  // One attempt: signs, sends, and turns a failed answer into its Status.
  Result<http::Response> Attempt(http::Request& req, const auth::Credentials& creds,
                                 const std::string& payload_hash);
  // Attempts with retries; on_answer takes each successful answer and may
  // still fail (and be retried).
  template <typename T>
  Result<T> Run(http::Request& req, const std::function<Result<T>(http::Response&)>& on_answer);
  // The answer with its body still to be read.
  Result<http::Response> Send(http::Request& req);
  // Send, then the whole answer body; an <Error> document in a 2xx answer
  // (S3 sends those for copies and completions) is a failure too.
  Result<Answer> Call(http::Request& req);
  Result<std::string> PayloadHash(const http::Request& req) const;

  const S3Config config_;
  const std::shared_ptr<http::Transport> transport_;
  const EnvLookup env_;
  const Clock& clock_;
  const http::RetryPolicy retry_;
  // Where the keys come from when the config names no source of its own;
  // keeps temporary credentials until shortly before they expire.
  const std::unique_ptr<auth::AwsCredentialChain> chain_;
};

}  // namespace vesk::s3
