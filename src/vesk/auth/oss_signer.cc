/*
 * Signs requests to OSS with an HMAC-SHA1 signature in the Authorization header. SignOss first
 * settles the headers that are signed, then OssCanonicalResource and OssStringToSign turn the
 * request into one text, and OssSignature makes the signature from it. Changing the method, a
 * signed header or a listed query parameter afterwards invalidates the signature, so SignOss has
 * to come last.
 */
#include "vesk/auth/oss_signer.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vesk/auth/crypto.h"
#include "vesk/http/message.h"
#include "vesk/http/url.h"

namespace vesk::auth {
namespace {

// The query parameters that take part in the signature; every other one
// (prefix, marker, max-keys, encoding-type) does not.
constexpr std::string_view kSubResources[] = {
    "acl",
    "append",
    "bucketInfo",
    "cname",
    "comp",
    "cors",
    "delete",
    "endTime",
    "img",
    "lifecycle",
    "live",
    "location",
    "logging",
    "objectMeta",
    "partNumber",
    "position",
    "qos",
    "referer",
    "replication",
    "replicationLocation",
    "replicationProgress",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "response-content-language",
    "response-content-type",
    "response-expires",
    "security-token",
    "startTime",
    "status",
    "style",
    "styleName",
    "symlink",
    "tagging",
    "uploadId",
    "uploads",
    "vod",
    "website",
    "x-oss-process",
};

}  // namespace

std::string OssCanonicalResource(std::string_view bucket, std::string_view key,
                                 const std::vector<http::QueryParam>& query) {
  std::string out = "/";
  // Without a bucket the resource is just "/" and key is ignored; with a bucket and an empty key
  // it is "/bucket/".
  if (!bucket.empty()) {
    out += bucket;
    out += "/";
    out += key;
  }
  std::vector<const http::QueryParam*> signed_params;
  for (const auto& q : query) {
    if (std::find(std::begin(kSubResources), std::end(kSubResources), q.name) !=
        std::end(kSubResources)) {
      signed_params.push_back(&q);
    }
  }
  // Sorting makes the result independent of the order in which the caller added the parameters.
  std::sort(signed_params.begin(), signed_params.end(),
            [](const http::QueryParam* a, const http::QueryParam* b) { return a->name < b->name; });
  for (size_t i = 0; i < signed_params.size(); ++i) {
    out += i == 0 ? "?" : "&";
    out += signed_params[i]->name;
    // Values go in unencoded, and an empty one leaves the bare name. For bucket "b", key "k" and
    // the query uploadId=7, max-keys=5, partNumber=2 the result is "/b/k?partNumber=2&uploadId=7".
    if (!signed_params[i]->value.empty()) out += "=" + signed_params[i]->value;
  }
  return out;
}

std::string OssStringToSign(const http::Request& req, std::string_view canonical_resource) {
  // Keyed by lower-case name, so the map both sorts the headers and brings together those that
  // differ only in case.
  std::map<std::string, std::string> oss_headers;
  for (const auto& h : req.headers.fields()) {
    std::string name = http::AsciiLower(http::TrimBlanks(h.name));
    if (name.rfind("x-oss-", 0) != 0) continue;
    auto [it, fresh] = oss_headers.try_emplace(name, std::string(http::TrimBlanks(h.value)));
    // Values of a repeated header are joined with "," in the order they stand in the request.
    if (!fresh) it->second += "," + std::string(http::TrimBlanks(h.value));
  }
  std::string out = req.method + "\n";
  // A missing header still contributes its line end, so each field keeps its place in the text.
  out += req.headers.Get("Content-MD5").value_or("") + "\n";
  out += req.headers.Get("Content-Type").value_or("") + "\n";
  out += req.headers.Get("Date").value_or("") + "\n";
  for (const auto& [name, value] : oss_headers) out += name + ":" + value + "\n";
  out += canonical_resource;
  return out;
}

std::string OssSignature(std::string_view secret, std::string_view string_to_sign) {
  // The MAC's 20 raw bytes become 28 characters of Base64.
  return Base64(HmacSha1(secret, string_to_sign));
}

void SignOss(http::Request& req, const Credentials& creds, std::string_view bucket,
             std::string_view key, Time t) {
  req.headers.Set("Date", HttpDate(t));
  if (creds.session_token.empty()) {
    // A token left from an earlier signing would otherwise be sent and, by its x-oss- prefix,
    // signed along with keys it does not belong to.
    req.headers.Remove("x-oss-security-token");
  } else {
    req.headers.Set("x-oss-security-token", creds.session_token);
  }
  req.headers.Remove("Authorization");
  // Date and the token header must be final by now, because both are part of the string to sign.
  const std::string sts = OssStringToSign(req, OssCanonicalResource(bucket, key, req.query));
  req.headers.Set("Authorization",
                  "OSS " + creds.access_key_id + ":" + OssSignature(creds.secret_access_key, sts));
}

}  // namespace vesk::auth
