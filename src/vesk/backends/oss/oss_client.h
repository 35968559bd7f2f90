#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/auth/sigv4.h"
#include "vesk/backends/s3/s3_xml.h"
#include "vesk/base/clock.h"
#include "vesk/base/env.h"
#include "vesk/http/retry.h"
#include "vesk/http/transport.h"
#include "vesk/storage/walk.h"

namespace vesk::oss {

// Where and how to reach OSS.
struct OssConfig {
  std::string scheme = "https";
  std::string host;  // the endpoint's authority, "oss-cn-hangzhou.aliyuncs.com"
  // An endpoint given as an IP address cannot take the bucket as a
  // sub-domain: requests then name the bucket in the path.
  bool path_style = false;
};

// OSS_ENDPOINT: "host[:port]" (HTTPS) or "http://host[:port]" or
// "https://host[:port]". Fails on an empty or unusable endpoint.
Result<OssConfig> ParseOssEndpoint(std::string_view endpoint);

// OSS's rule for bucket names: 3 to 63 lowercase letters, digits and "-",
// beginning and ending with a letter or digit.
Status CheckBucketName(std::string_view bucket);

// Retries as the S3 family makes them (network failures, 5xx, 429).
http::RetryPolicy DefaultOssRetryPolicy();

// Largest page OSS serves: it refuses a bigger max-keys.
inline constexpr int kMaxKeys = 1000;

// A client of the OSS REST interface: builds, signs (OSS header signature;
// an empty key id sends requests unsigned, for public buckets) and sends
// requests, retries what the policy allows, and turns every failed answer
// into a Status through one function (OSS answers in S3's error format).
// Every request on a bucket first checks the bucket's name. Answers are
// read with the S3 XML parsers, which match elements by local name. Safe
// for concurrent use.
class OssClient {
 public:
  OssClient(OssConfig config, auth::Credentials creds, std::shared_ptr<http::Transport> transport,
            const Clock& clock, http::RetryPolicy retry);

  const OssConfig& config() const { return config_; }

  // PutBucket.
  Status PutBucket(const std::string& bucket);
  // GetService, every page: the buckets whose names begin with prefix.
  Result<std::vector<std::string>> ListBuckets(const std::string& prefix);
  // One page of GetBucket (list objects); max_keys at most kMaxKeys.
  Result<ObjectPage> ListObjectsPage(const std::string& bucket, const std::string& prefix,
                                     const std::string& marker, int max_keys = kMaxKeys);
  // Every object under prefix, page after page, each handed to visit in
  // listing order until it says stop.
  Status ListObjects(const std::string& bucket, const std::string& prefix,
                     const ObjectVisitor& visit);
  // The answer of GetObject with its body still to be read (the caller owns
  // Response::body).
  Result<http::Response> GetObject(const std::string& bucket, const std::string& key);
  // length -1: unknown (sent chunked). A body that cannot rewind is sent
  // once, without retries.
  Status PutObject(const std::string& bucket, const std::string& key, ReadStream& body,
                   int64_t length, const std::string& content_type);
  // Without the quiet flag: the answer lists every deleted key. At most
  // 1000 keys.
  // DeleteMultipleObjects as the shared deletion runs take it: the refused
  // keys.
  Result<std::vector<KeyRefusal>> DeleteKeys(const std::string& bucket,
                                             const std::vector<std::string>& keys);
  Result<s3::DeleteResult> DeleteMultipleObjects(const std::string& bucket,
                                                 const std::vector<std::string>& keys);

 private:
  http::Request NewRequest(const std::string& method, const std::string& bucket,
                           const std::string& key) const;
  // Signs and sends with retries; the answer with its body still to be
  // read, or the failure the answer stands for.
  Result<http::Response> Send(http::Request& req, const std::string& bucket,
                              const std::string& key);
  // Send, then the whole answer body.
  Result<std::string> Call(http::Request& req, const std::string& bucket, const std::string& key);

  const OssConfig config_;
  const auth::Credentials creds_;
  const std::shared_ptr<http::Transport> transport_;
  const Clock& clock_;
  const http::RetryPolicy retry_;
};

}  // namespace vesk::oss
