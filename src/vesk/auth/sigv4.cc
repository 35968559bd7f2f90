/*
 * Signs an HTTP request in place with AWS Signature Version 4. SignV4 first writes the date, token
 * and payload hash headers, then has the method, path, sorted query and sorted headers joined into
 * the canonical request, and signs its hash with a key derived step by step from the secret. The
 * header block and the SignedHeaders list both come from HeadersToSign, so they name the same
 * headers in the same order. A signed header that changes after SignV4 returns no longer matches
 * the signature.
 */
#include "vesk/auth/sigv4.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vesk/auth/crypto.h"
#include "vesk/http/url.h"

namespace vesk::auth {
namespace {

// Never signed: they may change on the way, or are the signature itself.
constexpr std::string_view kUnsigned[] = {
    "authorization",
    "connection",
    "expect",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
    "user-agent",
    "x-amzn-trace-id",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: passing a negative char to std::tolower is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims the value and folds every run of white space into one blank.
std::string TrimAll(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing white space vanish: "  a \t b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Lowercase names in order, each with its values joined by ",".
std::map<std::string, std::string> HeadersToSign(const http::Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& h : req.headers.fields()) {
    std::string name = Lower(TrimAll(h.name));
    if (std::find(std::begin(kUnsigned), std::end(kUnsigned), name) != std::end(kUnsigned))
      continue;
    auto [it, fresh] = out.try_emplace(name, TrimAll(h.value));
    // A header sent twice becomes one entry in field order: "X-A: 1" and "x-a: 2" sign as
    // "x-a:1,2".
    if (!fresh) it->second += "," + TrimAll(h.value);
  }
  if (!out.count("host")) out["host"] = req.host;
  return out;
}

std::string SignedHeaderList(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string CanonicalQuery(const http::Request& req) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(req.query.size());
  for (const auto& q : req.query)
    pairs.emplace_back(http::UriEncode(q.name), http::UriEncode(q.value));
  // The sort runs on the encoded pairs, as the standard asks, and equal names fall back to the
  // value: b=1, a=2, a=1 gives "a=1&a=2&b=1".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

}  // namespace

std::string AmzDate(Time t) {
  const CivilTime c = ToCivil(t.Unix());
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string CanonicalRequest(const http::Request& req, std::string_view payload_hash) {
  const auto headers = HeadersToSign(req);
  std::string out =
      req.method + "\n" + (req.path.empty() ? "/" : req.path) + "\n" + CanonicalQuery(req) + "\n";
  for (const auto& [name, value] : headers) out += name + ":" + value + "\n";
  // Each header line already ends in a newline, so this leading one makes the blank line that
  // closes the header block.
  out += "\n" + SignedHeaderList(headers) + "\n";
  out += payload_hash;
  return out;
}

void SignV4(http::Request& req, const Credentials& creds, const SigV4Params& params) {
  const std::string amz_date = AmzDate(params.time);
  // The day part of the same timestamp, "20240102" of "20240102T030405Z", so scope, key and header
  // cannot disagree around midnight.
  const std::string date = amz_date.substr(0, 8);
  req.headers.Remove("Authorization");
  req.headers.Set("X-Amz-Date", amz_date);
  if (!creds.session_token.empty()) {
    req.headers.Set("X-Amz-Security-Token", creds.session_token);
  } else {
    // A token left by an earlier signing with other credentials would otherwise be signed and sent
    // along.
    req.headers.Remove("X-Amz-Security-Token");
  }
  if (params.content_sha256_header) req.headers.Set("X-Amz-Content-SHA256", params.payload_hash);

  const std::string scope = date + "/" + params.region + "/" + params.service + "/aws4_request";
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" +
                                     Hex(Sha256(CanonicalRequest(req, params.payload_hash)));
  // Each HMAC result, as raw bytes, is the key of the next, in the same order as the parts of the
  // scope. Only the final signature is written as hex.
  std::string key = HmacSha256("AWS4" + creds.secret_access_key, date);
  key = HmacSha256(key, params.region);
  key = HmacSha256(key, params.service);
  key = HmacSha256(key, "aws4_request");
  const std::string signature = Hex(HmacSha256(key, string_to_sign));
  req.headers.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" +
                                       scope +
                                       ", SignedHeaders=" + SignedHeaderList(HeadersToSign(req)) +
                                       ", Signature=" + signature);
}

}  // namespace vesk::auth
