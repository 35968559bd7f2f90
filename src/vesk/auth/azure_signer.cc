/*
 * Builds the texts that Azure Storage expects to be signed and signs them with HMAC-SHA256, both
 * for requests with a Shared Key and for account SAS queries. The service rebuilds the same text
 * from what it receives, so order, letter case, blanks and line ends must match byte for byte.
 * NewAzureSharedKey() decodes the key once; SignAzureSharedKey() and AccountSasQuery() then use
 * its raw bytes.
 */
#include "vesk/auth/azure_signer.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "vesk/auth/crypto.h"
#include "vesk/http/url.h"

namespace vesk::auth {
namespace {

// Trimmed, with every run of blanks inside folded into one blank.
std::string FoldBlanks(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // Only notes the blank, which is written once another character follows. So blanks at the
      // end vanish and those at the start never count: " a \t b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Service versions compare as text ("2020-12-06").
bool SignsEncryptionScope(std::string_view version) { return version >= "2020-12-06"; }

}  // namespace

Result<AzureSharedKey> NewAzureSharedKey(std::string_view account, std::string_view base64_key) {
  std::optional<std::string> key = Base64Decode(base64_key);
  if (!key || key->empty()) {
    return InvalidArgument("the account key is not valid base64 text");
  }
  return AzureSharedKey{std::string(account), std::move(*key)};
}

std::string AzureCanonicalizedHeaders(const http::Request& req) {
  // The map puts the names in the sorted order the signature needs; values of a repeated header
  // are joined with commas in order of arrival.
  std::map<std::string, std::string> ms;
  for (const auto& h : req.headers.fields()) {
    std::string name = http::AsciiLower(FoldBlanks(h.name));
    if (name.rfind("x-ms-", 0) != 0) continue;
    auto [it, fresh] = ms.try_emplace(name, FoldBlanks(h.value));
    if (!fresh) it->second += "," + FoldBlanks(h.value);
  }
  std::string out;
  for (const auto& [name, value] : ms) out += name + ":" + value + "\n";
  return out;
}

std::string AzureCanonicalizedResource(std::string_view account, const http::Request& req) {
  std::string out = "/";
  out += account;
  out += req.path.empty() ? "/" : req.path;
  std::map<std::string, std::vector<std::string>> params;
  // Names that differ only in case share one entry. Listing path /c of account acct gives
  // "/acct/c\ncomp:list\nrestype:container", with no line break at the end.
  for (const auto& q : req.query) params[http::AsciiLower(q.name)].push_back(q.value);
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    out += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : ",") + values[i];
  }
  return out;
}

std::string AzureStringToSign(const http::Request& req, std::string_view account) {
  auto header = [&](std::string_view name) { return req.headers.Get(name).value_or(""); };
  std::string length = header("Content-Length");
  if (length.empty() && req.HasBody()) length = std::to_string(req.BodyLength());
  // A length of zero is signed as an empty line, just like a missing one.
  if (length == "0") length.clear();
  std::string out = req.method + "\n";
  for (const std::string& v :
       {header("Content-Encoding"), header("Content-Language"), length, header("Content-MD5"),
        header("Content-Type"), header("Date"), header("If-Modified-Since"), header("If-Match"),
        header("If-None-Match"), header("If-Unmodified-Since"), header("Range")}) {
    out += v + "\n";
  }
  out += AzureCanonicalizedHeaders(req);
  out += AzureCanonicalizedResource(account, req);
  return out;
}

void SignAzureSharedKey(http::Request& req, const AzureSharedKey& key, Time t) {
  // Must come before signing, as x-ms- headers are part of the signed text. Signed headers, path
  // and query must not change afterwards.
  req.headers.Set("x-ms-date", HttpDate(t));
  req.headers.Remove("Authorization");
  const std::string sig = Base64(HmacSha256(key.key, AzureStringToSign(req, key.account)));
  req.headers.Set("Authorization", "SharedKey " + key.account + ":" + sig);
}

std::string AccountSasStringToSign(std::string_view account, const AccountSasValues& v) {
  std::string out;
  // Empty fields keep their line, so positions stay fixed. Version "2019-12-12" gives 9 lines;
  // from "2020-12-06" on the encryption scope adds a tenth, even when empty.
  for (std::string_view field :
       {std::string_view(account), std::string_view(v.permissions), std::string_view(v.services),
        std::string_view(v.resource_types), std::string_view(v.start), std::string_view(v.expiry),
        std::string_view(v.ip), std::string_view(v.protocol), std::string_view(v.version)}) {
    out += field;
    out += "\n";
  }
  if (SignsEncryptionScope(v.version)) out += v.encryption_scope + "\n";
  return out;
}

std::vector<http::QueryParam> AccountSasQuery(const AzureSharedKey& key,
                                              const AccountSasValues& v) {
  std::vector<http::QueryParam> q;
  auto add = [&](const char* name, const std::string& value) {
    // An empty value is left out of the query, although the signed text keeps its blank line.
    if (!value.empty()) q.push_back({name, value});
  };
  add("sv", v.version);
  add("ss", v.services);
  add("srt", v.resource_types);
  add("sp", v.permissions);
  add("st", v.start);
  add("se", v.expiry);
  add("sip", v.ip);
  add("spr", v.protocol);
  if (SignsEncryptionScope(v.version)) add("ses", v.encryption_scope);
  add("sig", Base64(HmacSha256(key.key, AccountSasStringToSign(key.account, v))));
  return q;
}

AccountSasValues ReadBlobsSas(std::string_view version, Time now) {
  AccountSasValues v;
  v.version = std::string(version);
  v.services = "b";
  v.resource_types = "o";
  v.permissions = "r";
  v.protocol = "https";
  // One hour ahead: Unix time 1000 gives 4600. No start is set, so the query carries no "st".
  v.expiry = FormatRFC3339(Time::FromUnix(now.Unix() + 3600));
  return v;
}

std::string EncodeQuery(const std::vector<http::QueryParam>& query) {
  // Borrows the encoder of Request, so the text is escaped just as QueryString() does it for a
  // request.
  http::Request r;
  r.query = query;
  return r.QueryString();
}

}  // namespace vesk::auth
