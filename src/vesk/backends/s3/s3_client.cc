#include "vesk/backends/s3/s3_client.h"

#include <cctype>

#include <fmt/format.h>

#include "vesk/auth/credentials.h"
#include "vesk/auth/crypto.h"
#include "vesk/base/decimal.h"
#include "vesk/http/url.h"

namespace vesk::s3 {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The region goes into the endpoint's host name and into the signature, so it is held to 1 to 64
// lower-case letters, digits and hyphens. "eu-west-1" passes; "EU-West-1" and "a/b" do not.
bool ValidRegion(std::string_view r) {
  if (r.empty() || r.size() > 64) return false;
  for (char c : r) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return true;
}

// A bucket that can be a DNS label under a TLS wildcard certificate
// (no dots), as the SDKs require for virtual-hosted addressing.
bool VirtualHostable(std::string_view b) {
  // 63 is the longest DNS label. A bucket refused here, such as "my.bucket", is still reachable:
  // NewRequest puts it into the path instead.
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  // The length check above makes front() and back() valid here. A host name label may not start or
  // end with a hyphen.
  return b.front() != '-' && b.back() != '-';
}

// Base64 of the digest itself, not of its hex form, as the Content-MD5 header is defined.
std::string ContentMd5(std::string_view body) { return auth::Base64(auth::Md5(body)); }

}  // namespace

S3Config S3ConfigFromEnv(const EnvLookup& env) {
  S3Config c;
  if (std::string region = EnvOr(env, "STORAGE_MEDIA_S3_REGION"); !region.empty())
    c.region = region;
  // Checked before the region is built into a host name. The error is stored rather than returned,
  // and Run gives it back before anything is sent, so the host may stay empty here.
  if (!ValidRegion(c.region)) {
    c.invalid =
        InvalidArgument(fmt::format("invalid S3 region '{}' in STORAGE_MEDIA_S3_REGION", c.region));
    return c;
  }
  std::string var;
  std::string endpoint;
  if (Lower(EnvOr(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) != "true") {
    // The S3-specific variable comes first and wins over the general one. An empty value counts as
    // unset, so the search goes on to the next name; var remembers which one supplied the
    // endpoint, for the error text.
    for (const char* v : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
      endpoint = EnvOr(env, v);
      if (!endpoint.empty()) {
        var = v;
        break;
      }
    }
  }
  if (endpoint.empty()) {
    c.host = "s3." + c.region + ".amazonaws.com";
    // The Chinese regions live under another domain: "cn-north-1" gives
    // "s3.cn-north-1.amazonaws.com.cn".
    if (c.region.rfind("cn-", 0) == 0) c.host += ".cn";
    return c;
  }
  auto url = http::ParseUrl(endpoint);
  if (!url) {
    c.invalid = InvalidArgument(fmt::format(
        "invalid S3 endpoint '{}' in {}: expected http://host[:port] or https://host[:port]",
        endpoint, var));
    return c;
  }
  c.scheme = url->scheme;
  c.host = url->host;
  // Final slashes are dropped because NewRequest adds its own: "/s3/" becomes "/s3", and bucket
  // "media" is then reached at "/s3/media". A bare "/" becomes empty.
  c.base_path = url->path;
  while (!c.base_path.empty() && c.base_path.back() == '/') c.base_path.pop_back();
  // A custom endpoint need not resolve "bucket.host" names, so the bucket stays in the path.
  c.path_style = true;
  return c;
}

http::RetryPolicy DefaultS3RetryPolicy() {
  http::RetryPolicy p;
  // These are compared as error codes because the HTTP status alone does not tell enough: S3 sends
  // RequestTimeout with a 400, which otherwise means a request not worth repeating.
  p.retryable_codes = {"SlowDown",
                       "Throttling",
                       "ThrottlingException",
                       "RequestLimitExceeded",
                       "RequestThrottled",
                       "RequestThrottledException",
                       "TooManyRequestsException",
                       "RequestTimeout",
                       "RequestTimeoutException",
                       "InternalError",
                       "ServiceUnavailable",
                       "BandwidthLimitExceeded"};
  return p;
}

// The chain is built from the members, since the env and transport parameters have been moved from
// by then. Members are initialised in the order they are declared, so chain_ must stay declared
// after env_, transport_ and clock_. The clock is kept by reference and must outlive the client.
S3Client::S3Client(S3Config config, std::shared_ptr<http::Transport> transport, EnvLookup env,
                   const Clock& clock, http::RetryPolicy retry)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      env_(std::move(env)),
      clock_(clock),
      retry_(std::move(retry)),
      chain_(std::make_unique<auth::AwsCredentialChain>(env_, transport_, clock_)) {}

http::Request S3Client::NewRequest(const std::string& method, const std::string& bucket,
                                   const std::string& key) const {
  http::Request r;
  r.method = method;
  r.scheme = config_.scheme;
  // With the standard us-east-1 endpoint, bucket "media" and key "a/b.ts" give host
  // "media.s3.us-east-1.amazonaws.com" and path "/a/b.ts"; path style gives "/media/a/b.ts" on the
  // endpoint's own host. An empty bucket is not hostable, so a request to the service itself takes
  // the other branch and ends up at the base path plus "/".
  if (!config_.path_style && VirtualHostable(bucket)) {
    r.host = bucket + "." + config_.host;
    r.path = "/" + http::UriEncode(key, /*keep_slash=*/true);
  } else {
    r.host = config_.host;
    r.path = config_.base_path + "/";
    if (!bucket.empty()) {
      r.path += http::UriEncode(bucket);
      // Slashes in the key stay as they are, so they remain path separators. With an empty key no
      // slash follows the bucket.
      if (!key.empty()) r.path += "/" + http::UriEncode(key, /*keep_slash=*/true);
    }
  }
  return r;
}

Result<std::string> S3Client::PayloadHash(const http::Request& req) const {
  // Covers requests without a body as well: they are signed with the hash of the empty string.
  if (req.body_stream == nullptr) return auth::Hex(auth::Sha256(req.body));
  // A streamed body goes unsigned under TLS, which protects it, so that it
  // is read only once; on plain HTTP it is hashed first and sent after.
  if (req.scheme == "https") return std::string(auth::kUnsignedPayload);
  auth::Hasher h(auth::Hasher::Kind::kSha256);
  std::string buf(1 << 16, '\0');
  for (;;) {
    VESK_ASSIGN_OR_RETURN(size_t n, req.body_stream->Read(buf.data(), buf.size()));
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), n));
  }
  // Hashing has read the stream to its end. Without going back to the start, the send would find
  // no bytes left, so a stream that cannot rewind fails here.
  VESK_RETURN_IF_ERROR(req.body_stream->Rewind());
  return auth::Hex(h.Finish());
}

Result<http::Response> S3Client::Attempt(http::Request& req, const auth::Credentials& creds,
                                         const std::string& payload_hash) {
  // Anonymous access skips signing altogether instead of signing with an empty key.
  if (!creds.access_key_id.empty()) {
    auth::SigV4Params p{config_.region, "s3", clock_.Now()};
    p.payload_hash = payload_hash;
    auth::SignV4(req, creds, p);
  }
  VESK_ASSIGN_OR_RETURN(http::Response resp, transport_->Send(req));
  // A successful answer goes back with its body unread, so that Send can stream it and Call can
  // collect it.
  if (resp.ok()) return resp;
  // The error document is read with a limit of 1 MiB. If that read fails, the HTTP failure still
  // counts: an empty body makes S3ErrorStatus name the error by its status.
  Result<std::string> body = http::ReadBody(resp, 1 << 20);
  return S3ErrorStatus(resp.status, resp.headers, body.ok() ? *body : "");
}

template <typename T>
Result<T> S3Client::Run(http::Request& req,
                        const std::function<Result<T>(http::Response&)>& on_answer) {
  // Checked before the credentials are looked up, so unusable settings are reported as such and
  // not as a credential problem.
  VESK_RETURN_IF_ERROR(config_.invalid);
  // Looked up once per call, outside the retry loop: all attempts of one request use the same
  // credentials.
  VESK_ASSIGN_OR_RETURN(auth::Credentials creds,
                        config_.credentials ? config_.credentials() : chain_->Get());
  // Also computed once, so a streamed body on plain HTTP is hashed a single time however many
  // attempts follow.
  VESK_ASSIGN_OR_RETURN(std::string hash, PayloadHash(req));
  return http::RetryRequest<T>(retry_, req, [&]() -> Result<T> {
    // Signed for every attempt, so that a late retry carries a fresh date.
    VESK_ASSIGN_OR_RETURN(http::Response resp, Attempt(req, creds, hash));
    // Runs inside the attempt, so a failure found while handling the answer reaches the retry
    // policy just as a failed send does.
    return on_answer(resp);
  });
}

// Retries end once a successful answer has arrived. The body is read after Run has returned, so a
// connection that breaks during that reading is the caller's to handle.
Result<http::Response> S3Client::Send(http::Request& req) {
  return Run<http::Response>(
      req, [](http::Response& r) -> Result<http::Response> { return std::move(r); });
}

// The body is read inside the attempt, so a connection that breaks halfway through it is a failed
// attempt, not a short answer.
Result<S3Client::Answer> S3Client::Call(http::Request& req) {
  return Run<Answer>(req, [](http::Response& r) -> Result<Answer> {
    Answer a;
    a.status = r.status;
    a.headers = std::move(r.headers);
    VESK_ASSIGN_OR_RETURN(a.body, http::ReadBody(r));
    // Copies and completions may fail after S3 has sent "200 OK": the error
    // then comes as the body.
    if (a.body.find("<Error") != std::string::npos) {
      // The text search only picks out bodies worth parsing, and ParseError decides: the answer to
      // a multi-object delete may also hold <Error> elements, one for each refused key. The Status
      // made here keeps the successful HTTP status, so it is the code, such as "InternalError",
      // that marks it as retryable.
      if (ParseError(a.body)) return S3ErrorStatus(a.status, a.headers, a.body);
    }
    return a;
  });
}

Result<std::vector<std::string>> S3Client::ListBuckets() {
  http::Request req = NewRequest("GET", "", "");
  VESK_ASSIGN_OR_RETURN(Answer a, Call(req));
  return ParseListBuckets(a.body);
}

Status S3Client::CreateBucket(const std::string& bucket) {
  http::Request req = NewRequest("PUT", bucket, "");
  // us-east-1 takes no location constraint (and refuses one naming it);
  // every other region requires its own name there.
  if (config_.region != "us-east-1") {
    req.body = CreateBucketXml(config_.region);
    req.headers.Add("Content-Type", "application/xml");
  }
  return Call(req).status();
}

Status S3Client::PutBucketLifecycle(const std::string& bucket, const std::string& rule_id,
                                    int64_t days) {
  http::Request req = NewRequest("PUT", bucket, "");
  // The query names the bucket's lifecycle settings. Without it, this PUT would be a request to
  // create the bucket.
  req.query = {{"lifecycle", ""}};
  req.body = LifecycleXml(rule_id, days);
  req.headers.Add("Content-Type", "application/xml");
  // Computed from the finished body, so it has to come after the body is set.
  req.headers.Add("Content-MD5", ContentMd5(req.body));
  return Call(req).status();
}

// As there is no error document to read, the code comes from StatusName: a missing bucket gives
// "NotFound", not "NoSuchBucket".
Status S3Client::HeadBucket(const std::string& bucket) {
  http::Request req = NewRequest("HEAD", bucket, "");
  return Call(req).status();
}

Result<ObjectPage> S3Client::ListObjectsPage(const std::string& bucket, const std::string& prefix,
                                             const std::string& marker, int max_keys) {
  http::Request req = NewRequest("GET", bucket, "");
  // encoding-type=url lets keys through that XML 1.0 cannot carry.
  req.query.push_back({"encoding-type", "url"});
  // S3 lists the keys that sort after the marker; leaving it out starts at the first key.
  if (!marker.empty()) req.query.push_back({"marker", marker});
  if (max_keys > 0) req.query.push_back({"max-keys", std::to_string(max_keys)});
  if (!prefix.empty()) req.query.push_back({"prefix", prefix});
  VESK_ASSIGN_OR_RETURN(Answer a, Call(req));
  return ParseListObjects(a.body);
}

Status S3Client::ListObjects(const std::string& bucket, const std::string& prefix,
                             const ObjectVisitor& visit, int max_keys) {
  // Every page is a request with retries of its own. When one fails for good, visit may already
  // have been given the objects of the pages before it.
  return ListByMarker(
      bucket,
      [&](const std::string& marker) { return ListObjectsPage(bucket, prefix, marker, max_keys); },
      visit);
}

Result<http::Response> S3Client::GetObject(const std::string& bucket, const std::string& key,
                                           const std::string& range) {
  http::Request req = NewRequest("GET", bucket, key);
  if (!range.empty()) req.headers.Add("Range", range);
  return Send(req);
}

Status S3Client::PutObject(const std::string& bucket, const std::string& key, ReadStream& body,
                           int64_t length, const std::string& content_type) {
  http::Request req = NewRequest("PUT", bucket, key);
  // The stream is borrowed, not copied, and is used until Call returns. Over plain HTTP it must be
  // able to rewind even without a retry, as PayloadHash reads it first.
  req.body_stream = &body;
  req.body_length = length;
  if (!content_type.empty()) req.headers.Add("Content-Type", content_type);
  return Call(req).status();
}

Result<ObjectHead> S3Client::HeadObject(const std::string& bucket, const std::string& key) {
  http::Request req = NewRequest("HEAD", bucket, key);
  VESK_ASSIGN_OR_RETURN(Answer a, Call(req));
  ObjectHead head;
  head.etag = QuotedETag(a.headers.Get("ETag").value_or(""));
  const std::string length = a.headers.Get("Content-Length").value_or("");
  if (ParseDecimal(length, &head.size) != DecimalError::kNone || head.size < 0) {
    return Status(StatusCode::kRemote,
                  fmt::format("HEAD of '{}': Content-Length '{}' is no size", key, length));
  }
  return head;
}

// S3 also answers with success when the key does not exist, so OK does not show that there was an
// object.
Status S3Client::DeleteObject(const std::string& bucket, const std::string& key) {
  http::Request req = NewRequest("DELETE", bucket, key);
  return Call(req).status();
}

Result<std::string> S3Client::CopyObject(const std::string& bucket, const std::string& key,
                                         const std::string& src_bucket,
                                         const std::string& src_key) {
  http::Request req = NewRequest("PUT", bucket, key);
  req.headers.Add("x-amz-copy-source", http::UriEncode(src_bucket + "/" + src_key, true));
  req.stall_timeout = std::chrono::minutes(10);  // a big copy runs while the line is quiet
  VESK_ASSIGN_OR_RETURN(Answer a, Call(req));
  return ParseCopyETag(a.body);
}

// The keys go out in one request, unsplit. S3 accepts at most 1000, so the caller has to group
// them, as S3Impl::Rm does.
Result<DeleteResult> S3Client::DeleteObjects(const std::string& bucket,
                                             const std::vector<std::string>& keys) {
  http::Request req = NewRequest("POST", bucket, "");
  req.query = {{"delete", ""}};
  // Deleting the same keys again changes nothing: safe to repeat.
  req.repeatable = true;
  req.body = DeleteXml(keys);
  req.headers.Add("Content-Type", "application/xml");
  req.headers.Add("Content-MD5", ContentMd5(req.body));
  VESK_ASSIGN_OR_RETURN(Answer a, Call(req));
  return ParseDeleteResult(a.body);
}

// An OK result means the request was answered, not that every key is gone: the refused ones are in
// the returned list.
Result<std::vector<KeyRefusal>> S3Client::DeleteKeys(const std::string& bucket,
                                                     const std::vector<std::string>& keys) {
  VESK_ASSIGN_OR_RETURN(DeleteResult r, DeleteObjects(bucket, keys));
  return std::move(r.errors);
}

Result<std::string> S3Client::CreateMultipartUpload(const std::string& bucket,
                                                    const std::string& key,
                                                    const std::string& content_type) {
  // Unlike the other POST requests here, this one is not marked repeatable: each one S3 carries
  // out opens a new upload with its own id.
  http::Request req = NewRequest("POST", bucket, key);
  req.query = {{"uploads", ""}};
  if (!content_type.empty()) req.headers.Add("Content-Type", content_type);
  VESK_ASSIGN_OR_RETURN(Answer a, Call(req));
  return ParseUploadId(a.body);
}

Result<std::string> S3Client::UploadPart(const std::string& bucket, const std::string& key,
                                         const std::string& upload_id, int part, ReadStream& body,
                                         int64_t length) {
  http::Request req = NewRequest("PUT", bucket, key);
  req.query = {{"partNumber", std::to_string(part)}, {"uploadId", upload_id}};
  req.body_stream = &body;
  req.body_length = length;
  VESK_ASSIGN_OR_RETURN(Answer a, Call(req));
  auto etag = a.headers.Get("ETag");
  if (!etag || etag->empty()) {
    return Status(StatusCode::kRemote,
                  fmt::format("UploadPart {} of '{}': the answer has no ETag", part, key));
  }
  return QuotedETag(*etag);
}

Result<std::string> S3Client::UploadPartCopy(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id, int part,
                                             const std::string& src_bucket,
                                             const std::string& src_key, const std::string& range) {
  http::Request req = NewRequest("PUT", bucket, key);
  req.query = {{"partNumber", std::to_string(part)}, {"uploadId", upload_id}};
  // URL-encoded, as S3 decodes it: a key holding "%", "+", "?" or
  // non-ASCII characters would otherwise name another object.
  req.headers.Add("x-amz-copy-source", http::UriEncode(src_bucket + "/" + src_key, true));
  if (!range.empty()) req.headers.Add("x-amz-copy-source-range", range);
  req.stall_timeout = std::chrono::minutes(10);  // S3 copies big parts while the line is quiet
  VESK_ASSIGN_OR_RETURN(Answer a, Call(req));
  return ParseCopyETag(a.body);
}

Result<std::string> S3Client::CompleteMultipartUpload(
    const std::string& bucket, const std::string& key, const std::string& upload_id,
    const std::vector<std::pair<int, std::string>>& parts) {
  http::Request req = NewRequest("POST", bucket, key);
  req.query = {{"uploadId", upload_id}};
  // Completing the same upload from the same parts again gives the same
  // object (S3 asks clients to retry a completion that failed in a 200).
  req.repeatable = true;
  req.body = CompleteMultipartXml(parts);
  req.headers.Add("Content-Type", "application/xml");
  // S3 keeps the connection alive with blanks while it assembles a large
  // object; give it time beyond the usual stall limit.
  req.stall_timeout = std::chrono::minutes(10);
  VESK_ASSIGN_OR_RETURN(Answer a, Call(req));
  // A 200 without an <Error> document means the object is written: an
  // answer that does not name its tag is still a completion.
  Result<std::string> etag = ParseCompleteETag(a.body);
  return etag.ok() ? std::move(*etag) : std::string();
}

Status S3Client::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id) {
  http::Request req = NewRequest("DELETE", bucket, key);
  // The upload id limits the deletion to the unfinished upload and its parts. Without it, this
  // would be the same request as DeleteObject and remove the object.
  req.query = {{"uploadId", upload_id}};
  return Call(req).status();
}

}  // namespace vesk::s3
