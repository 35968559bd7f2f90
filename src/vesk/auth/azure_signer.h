#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/status.h"
#include "vesk/base/time.h"
#include "vesk/http/message.h"

namespace vesk::auth {

// Azure Storage's two ways of signing with an account key, as "Authorize
// with Shared Key" and "Create an account SAS" of the Azure Storage REST
// reference describe them. Pure functions of the request, the key and the
// time; safe for concurrent use.

// An account name with its key, decoded from the base64 text the portal
// shows. The key is a secret: it is never part of an error text.
struct AzureSharedKey {
  std::string account;
  std::string key;  // raw bytes
};

// Fails when the key is not base64 (the text says where, never what).
Result<AzureSharedKey> NewAzureSharedKey(std::string_view account, std::string_view base64_key);

// The x-ms- headers, names in lower case and sorted, each as
// "name:value\n" (blanks around the value trimmed, runs of blanks inside it
// folded into one).
std::string AzureCanonicalizedHeaders(const http::Request& req);

// "/" + account + the request's path as sent, then each query parameter as
// "\nname:value" (names in lower case and sorted, the values of a repeated
// name sorted and joined with ","). With a path-style endpoint the account
// appears twice ("/acct/acct/container/blob").
std::string AzureCanonicalizedResource(std::string_view account, const http::Request& req);

// The string to sign of the Blob service (version 2015-02-21 and later: a
// Content-Length of 0 is left empty).
std::string AzureStringToSign(const http::Request& req, std::string_view account);

// Sets x-ms-date (from t) and "Authorization: SharedKey account:signature";
// signing again (a retry) replaces both.
void SignAzureSharedKey(http::Request& req, const AzureSharedKey& key, Time t);

// The fields of an account SAS that this system makes; empty ones are left
// out of the query.
struct AccountSasValues {
  std::string version;           // sv, also the x-ms-version the SAS is read with
  std::string services;          // ss, e.g. "b"
  std::string resource_types;    // srt, e.g. "o"
  std::string permissions;       // sp, e.g. "r"
  std::string start;             // st, ISO 8601 UTC; may be empty
  std::string expiry;            // se, ISO 8601 UTC
  std::string ip;                // sip; may be empty
  std::string protocol;          // spr, e.g. "https"
  std::string encryption_scope;  // ses; signed from version 2020-12-06 on
};

// account, sp, ss, srt, st, se, sip, spr, sv each followed by "\n", and
// from version 2020-12-06 on the encryption scope and one more "\n".
std::string AccountSasStringToSign(std::string_view account, const AccountSasValues& v);

// The SAS as query parameters (not encoded: http::Request encodes them), the
// signature "sig" last.
std::vector<http::QueryParam> AccountSasQuery(const AzureSharedKey& key, const AccountSasValues& v);

// The read-only SAS that lets the Blob service read this account's blobs on
// a merge's behalf: blob service, object resources, HTTPS only, no start,
// valid until one hour after now.
AccountSasValues ReadBlobsSas(std::string_view version, Time now);

// The query parameters as one string, each name and value percent-encoded
// ("sv=...&sig=..."), for a URL that is sent inside a header.
std::string EncodeQuery(const std::vector<http::QueryParam>& query);

}  // namespace vesk::auth
