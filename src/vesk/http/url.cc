/*
 * Percent-encodes and decodes text, and splits or checks web addresses, byte by byte and with no
 * shared state. ParseUrl takes a whole http or https URL and normalizes it: scheme and host come
 * out in lower case, and the default port, the query and the fragment are dropped. IsHostPort
 * judges a bare authority and returns no parts. Bad input to either shows only in the return
 * value, while UriDecode copies malformed escapes through.
 */
#include "vesk/http/url.h"

#include <cctype>

namespace vesk::http {
namespace {

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    // A multi-byte UTF-8 character becomes several escapes: "ü" gives %C3%BC. A "%" is escaped
    // too, so encoding twice changes the result: a blank gives %20, then %2520.
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UriDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An escape needs two more characters, so the "%" that ends "100%" is copied as it is. The
    // continue below keeps decoded bytes away from the plus rule: %2B gives "+" even when
    // plus_as_space is set.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<ParsedUrl> ParseUrl(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  ParsedUrl out;
  out.scheme = AsciiLower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    tail = tail.substr(0, tail.find_first_of("?#"));
    out.path = std::string(tail);
  }
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.empty()) return std::nullopt;
  // Strip a default port so that the Host header matches what clients send.
  const auto colon = authority.rfind(':');
  // A "]" after the last colon means that the colon belongs to an IPv6 address, as in "[::1]", and
  // there is no port. In "[::1]:80" the last colon follows the bracket, so 80 is taken as the
  // port.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty()) {
      authority = authority.substr(0, colon);
    } else {
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      }
      if ((out.scheme == "http" && port == "80") || (out.scheme == "https" && port == "443")) {
        authority = authority.substr(0, colon);
      }
    }
  }
  out.host = AsciiLower(authority);
  return out;
}

bool IsHostPort(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // The first colon splits, so an IPv6 address without brackets is refused: "fe80::1" leaves
    // ":1" as the port, which is not all digits.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-' ||
        host.find("..") != std::string_view::npos) {
      return false;
    }
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
        return false;
      }
    }
  }
  if (!port.empty()) {
    // At most five digits keep n at 99999 or less, so it cannot overflow before the range check.
    if (port.size() > 5) return false;
    int n = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

}  // namespace vesk::http
