#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk/auth/sigv4.h"
#include "vesk/base/time.h"
#include "vesk/http/message.h"

namespace vesk::auth {

// Alibaba Cloud OSS header signature (version 1): "Authorization: OSS
// <AccessKeyId>:<Signature>" with Signature = base64(HMAC-SHA1(secret,
// string to sign)), as OSS's "Include a V1 signature in the header"
// describes. Pure functions of the request, the credentials and the time.

// The resource part of the string to sign: "/" for the service, "/bucket/"
// for a bucket, "/bucket/key" for an object (the key as it is, not
// encoded), then the query parameters that OSS signs (sub-resources such as
// "delete", "uploadId", "acl"), sorted, as "?a&b=v".
std::string OssCanonicalResource(std::string_view bucket, std::string_view key,
                                 const std::vector<http::QueryParam>& query);

// VERB, Content-MD5, Content-Type and Date, each followed by "\n", then
// every "x-oss-" header as "name:value\n" (names lowercased, sorted), then
// the canonical resource.
std::string OssStringToSign(const http::Request& req, std::string_view canonical_resource);

// base64(HMAC-SHA1(secret, string_to_sign)).
std::string OssSignature(std::string_view secret, std::string_view string_to_sign);

// Signs req in place for the object key of bucket (an empty key: the
// bucket; an empty bucket too: the service): sets Date (from t),
// x-oss-security-token when the credentials have a session token, and
// Authorization. Signing again replaces the earlier signature.
void SignOss(http::Request& req, const Credentials& creds, std::string_view bucket,
             std::string_view key, Time t);

}  // namespace vesk::auth
