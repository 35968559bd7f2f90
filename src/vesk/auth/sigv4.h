#pragma once

#include <string>
#include <string_view>

#include "vesk/base/time.h"
#include "vesk/http/message.h"

namespace vesk::auth {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when there is none
};

inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigV4Params {
  std::string region;
  std::string service;
  Time time;
  // Lowercase hex SHA-256 of the body, or kUnsignedPayload.
  std::string payload_hash = std::string(kEmptySha256);
  // Also send the payload hash as x-amz-content-sha256 (S3 requires it).
  bool content_sha256_header = true;
};

// AWS Signature Version 4, header form, in the variant S3 uses: the path is
// signed as it is sent (encoded once, not normalised). Pure functions of the
// request, the credentials and the time passed in.

// "YYYYMMDDTHHMMSSZ"
std::string AmzDate(Time t);

// The canonical request over the headers req holds now (all of them but
// the hop-by-hop ones, user-agent and authorization; host is taken from
// req.host when the request has no Host header).
std::string CanonicalRequest(const http::Request& req, std::string_view payload_hash);

// Signs req in place: sets X-Amz-Date, X-Amz-Security-Token (when the
// credentials have a session token), x-amz-content-sha256 (when asked) and
// Authorization. Signing again replaces the earlier signature.
void SignV4(http::Request& req, const Credentials& creds, const SigV4Params& params);

}  // namespace vesk::auth
