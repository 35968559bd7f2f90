#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {

// Percent-encodes every byte but the unreserved characters of RFC 3986
// (A-Z a-z 0-9 - . _ ~), with uppercase hex digits; "/" is kept when
// keep_slash is set. This is the encoding AWS Signature Version 4 and the
// stores' REST interfaces expect for paths and query components.
std::string UriEncode(std::string_view s, bool keep_slash = false);

// s with A-Z turned into a-z (names of headers, schemes, query keys).
std::string AsciiLower(std::string_view s);

// Decodes %XX escapes; "+" becomes a blank when plus_as_space is set (form
// encoding, as S3 uses for encoding-type=url). Malformed escapes are kept
// as they are.
std::string UriDecode(std::string_view s, bool plus_as_space = false);

// The value of a hexadecimal digit; -1 for any other character.
int HexValue(char c);

// A URL taken apart: scheme, authority ("host" or "host:port", the port left
// out when it is the scheme's default) and the path as written ("" when
// absent). Only http and https are accepted.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string path;
};
std::optional<ParsedUrl> ParseUrl(std::string_view url);

// True for "host" or "host:port": a DNS name (letters, digits, "-", "_",
// "."), an IPv4 address or an IPv6 address in brackets, and a port of
// 1-65535. No scheme, user, path or query.
bool IsHostPort(std::string_view authority);

}  // namespace vesk::http
