/*
 * Parses the OSS endpoint setting and talks to the service's REST interface with the result. A
 * request starts in NewRequest, gets its query, headers or body from the calling method, and goes
 * out through Send, directly when the caller streams the answer or through Call when the whole
 * body is wanted. Send is the one place where bucket names are checked, requests signed and failed
 * answers turned into a Status. Bucket and key go both into the URL and into the signature, so
 * NewRequest and Send must be given the same pair.
 */
#include "vesk/backends/oss/oss_client.h"

#include <cctype>

#include <fmt/format.h>

#include "vesk/auth/crypto.h"
#include "vesk/auth/oss_signer.h"
#include "vesk/backends/s3/s3_client.h"
#include "vesk/http/url.h"

namespace vesk::oss {
namespace {

// "a.b.c.d", or an IPv6 address in brackets.
bool IsIpAddress(std::string_view host) {
  // The bracket alone decides; the address inside it is not looked at.
  if (!host.empty() && host.front() == '[') return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      // A single other character settles it as a name: "oss-cn-hangzhou.aliyuncs.com" stops at its
      // first letter. A port's ":" would do the same, so callers strip the port first.
      return false;
    }
  }
  return dots == 3;
}

// Brackets are handled first because an IPv6 address has colons of its own: "[::1]:9000" gives
// "[::1]", where a cut at the first colon would leave "[". Without a port the whole authority
// comes back. The view points into the argument, which must outlive it.
std::string_view HostWithoutPort(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    return authority.substr(0, authority.find(']') + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

Result<OssConfig> ParseOssEndpoint(std::string_view endpoint) {
  auto bad = [&](std::string_view why) {
    return InvalidArgument(
        fmt::format("invalid OSS endpoint '{}' in OSS_ENDPOINT: {}", endpoint, why));
  };
  if (endpoint.empty()) return InvalidArgument("OSS_ENDPOINT is not set");
  std::string url(endpoint);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  auto parsed = http::ParseUrl(url);
  if (!parsed) return bad("expected host[:port], http://host[:port] or https://host[:port]");
  // A lone trailing "/" is accepted and dropped, as only scheme and host are kept.
  if (!parsed->path.empty() && parsed->path != "/") return bad("an endpoint has no path");
  if (!http::IsHostPort(parsed->host)) return bad("no valid host[:port]");
  OssConfig c;
  c.scheme = parsed->scheme;
  c.host = parsed->host;
  c.path_style = IsIpAddress(HostWithoutPort(c.host));
  return c;
}

Status CheckBucketName(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) {
    return InvalidArgument(
        fmt::format("invalid bucket name '{}': an OSS bucket name has 3 to 63 characters", bucket));
  }
  for (char c : bucket) {
    // The casts matter: passing a negative char to these functions is undefined behaviour.
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return InvalidArgument(fmt::format(
          "invalid bucket name '{}': an OSS bucket name holds only lowercase letters, digits "
          "and \"-\"",
          bucket));
    }
  }
  // front() and back() rely on the length check above, which has ruled out an empty name.
  if (bucket.front() == '-' || bucket.back() == '-') {
    return InvalidArgument(fmt::format(
        "invalid bucket name '{}': an OSS bucket name begins and ends with a letter or digit",
        bucket));
  }
  return Status::OK();
}

http::RetryPolicy DefaultOssRetryPolicy() { return http::RetryPolicy(); }

// The clock is kept by reference and must outlive the client; the other arguments are moved in.
OssClient::OssClient(OssConfig config, auth::Credentials creds,
                     std::shared_ptr<http::Transport> transport, const Clock& clock,
                     http::RetryPolicy retry)
    : config_(std::move(config)),
      creds_(std::move(creds)),
      transport_(std::move(transport)),
      clock_(clock),
      retry_(std::move(retry)) {}

// With host "h", bucket "abc" and key "x/y", the request goes to "abc.h" with path "/x/y", or in
// path style to "h" with path "/abc/x/y". An empty bucket addresses the service itself, and an
// empty key the bucket.
http::Request OssClient::NewRequest(const std::string& method, const std::string& bucket,
                                    const std::string& key) const {
  http::Request r;
  r.method = method;
  r.scheme = config_.scheme;
  if (bucket.empty()) {
    r.host = config_.host;
    r.path = "/";
  } else if (config_.path_style) {
    r.host = config_.host;
    // The bucket goes in unencoded: the characters CheckBucketName allows need no escaping, and
    // Send makes that check before anything is sent.
    r.path = "/" + bucket + "/" + http::UriEncode(key, /*keep_slash=*/true);
  } else {
    r.host = bucket + "." + config_.host;
    r.path = "/" + http::UriEncode(key, /*keep_slash=*/true);
  }
  return r;
}

Result<http::Response> OssClient::Send(http::Request& req, const std::string& bucket,
                                       const std::string& key) {
  // Only requests on the service itself, such as the bucket listing, come with an empty bucket.
  if (!bucket.empty()) VESK_RETURN_IF_ERROR(CheckBucketName(bucket));
  return http::RetryRequest<http::Response>(retry_, req, [&]() -> Result<http::Response> {
    // Signed for every attempt: OSS refuses a Date more than 15 minutes off.
    if (!creds_.access_key_id.empty()) auth::SignOss(req, creds_, bucket, key, clock_.Now());
    VESK_ASSIGN_OR_RETURN(http::Response resp, transport_->Send(req));
    if (resp.ok()) return resp;
    // Reads at most 1 MiB of the error body. If that read fails, the error is still built from
    // status and headers.
    Result<std::string> body = http::ReadBody(resp, 1 << 20);
    return s3::S3ErrorStatus(resp.status, resp.headers, body.ok() ? *body : "", "x-oss-request-id");
  });
}

Result<std::string> OssClient::Call(http::Request& req, const std::string& bucket,
                                    const std::string& key) {
  VESK_ASSIGN_OR_RETURN(http::Response resp, Send(req, bucket, key));
  // This read happens after RetryRequest has returned, so a connection lost in mid-body fails the
  // call without another attempt.
  return http::ReadBody(resp);
}

Status OssClient::PutBucket(const std::string& bucket) {
  http::Request req = NewRequest("PUT", bucket, "");
  return Call(req, bucket, "").status();
}

Result<std::vector<std::string>> OssClient::ListBuckets(const std::string& prefix) {
  std::vector<std::string> names;
  std::string marker;
  for (;;) {
    http::Request req = NewRequest("GET", "", "");
    if (!marker.empty()) req.query.push_back({"marker", marker});
    req.query.push_back({"max-keys", std::to_string(kMaxKeys)});
    if (!prefix.empty()) req.query.push_back({"prefix", prefix});
    VESK_ASSIGN_OR_RETURN(std::string body, Call(req, "", ""));
    VESK_ASSIGN_OR_RETURN(s3::BucketsPage page, s3::ParseListBucketsPage(body));
    for (auto& n : page.names) {
      // Checks the prefix again on this side, so a name outside it never reaches the caller. An
      // empty prefix keeps every name.
      if (n.rfind(prefix, 0) == 0) names.push_back(std::move(n));
    }
    if (!page.truncated) return names;
    // The marker must grow strictly, or the loop might never end: after marker "b", a next marker
    // of "b" or "a" is an error, and an empty one would start again at the first page.
    if (page.next_marker.empty() || page.next_marker <= marker) {
      return Status(StatusCode::kRemote,
                    fmt::format("bucket listing is truncated but does not move past '{}'", marker));
    }
    marker = std::move(page.next_marker);
  }
}

Result<ObjectPage> OssClient::ListObjectsPage(const std::string& bucket, const std::string& prefix,
                                              const std::string& marker, int max_keys) {
  http::Request req = NewRequest("GET", bucket, "");
  // encoding-type=url lets keys through that XML 1.0 cannot carry.
  req.query.push_back({"encoding-type", "url"});
  if (!marker.empty()) req.query.push_back({"marker", marker});
  req.query.push_back({"max-keys", std::to_string(max_keys)});
  if (!prefix.empty()) req.query.push_back({"prefix", prefix});
  VESK_ASSIGN_OR_RETURN(std::string body, Call(req, bucket, ""));
  return s3::ParseListObjects(body);
}

Status OssClient::ListObjects(const std::string& bucket, const std::string& prefix,
                              const ObjectVisitor& visit) {
  // Each page is asked for with the default of kMaxKeys keys.
  return ListByMarker(
      bucket, [&](const std::string& marker) { return ListObjectsPage(bucket, prefix, marker); },
      visit);
}

Result<http::Response> OssClient::GetObject(const std::string& bucket, const std::string& key) {
  http::Request req = NewRequest("GET", bucket, key);
  return Send(req, bucket, key);
}

Status OssClient::PutObject(const std::string& bucket, const std::string& key, ReadStream& body,
                            int64_t length, const std::string& content_type) {
  http::Request req = NewRequest("PUT", bucket, key);
  // Only a pointer is stored, so body must stay alive until Call returns, retries included.
  req.body_stream = &body;
  req.body_length = length;
  req.headers.Add("Content-Type", content_type);
  return Call(req, bucket, key).status();
}

// A refused key is no failure of the call: the Status covers the request as a whole, and the
// returned list tells which keys are still there. An empty list means the answer reported no
// refusals.
Result<std::vector<KeyRefusal>> OssClient::DeleteKeys(const std::string& bucket,
                                                      const std::vector<std::string>& keys) {
  VESK_ASSIGN_OR_RETURN(s3::DeleteResult r, DeleteMultipleObjects(bucket, keys));
  return std::move(r.errors);
}

Result<s3::DeleteResult> OssClient::DeleteMultipleObjects(const std::string& bucket,
                                                          const std::vector<std::string>& keys) {
  http::Request req = NewRequest("POST", bucket, "");
  req.query = {{"delete", ""}};
  // Deleting the same keys again changes nothing: safe to repeat.
  req.repeatable = true;
  req.body = s3::DeleteXml(keys, /*s3_namespace=*/false);
  req.headers.Add("Content-Type", "application/xml");
  // OSS refuses a multi-object delete without it.
  req.headers.Add("Content-MD5", auth::Base64(auth::Md5(req.body)));
  // The body must not change after this point, since the Content-MD5 header was computed from it.
  VESK_ASSIGN_OR_RETURN(std::string body, Call(req, bucket, ""));
  return s3::ParseDeleteResult(body);
}

}  // namespace vesk::oss
