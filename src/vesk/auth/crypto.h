#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::auth {

// Digests and MACs return raw bytes in a std::string; Hex/Base64 turn them
// into text. All functions are pure and safe for concurrent use.

std::string Sha256(std::string_view data);
std::string Md5(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);

// Lowercase hexadecimal.
std::string Hex(std::string_view bytes);
// Standard alphabet with padding (RFC 4648 section 4).
std::string Base64(std::string_view bytes);
// Accepts the standard alphabet with or without padding; nullopt on any
// other character or a malformed length.
std::optional<std::string> Base64Decode(std::string_view text);

// The URL-safe alphabet without padding (RFC 4648 section 5), as JSON Web
// Tokens use it.
std::string Base64Url(std::string_view bytes);

// RSASSA-PKCS1-v1_5 with SHA-256 ("RS256") of data under a PEM private key
// (PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY"); the raw signature, or
// nullopt when the key cannot be read or used. The key's text never
// appears in any error.
std::optional<std::string> SignRs256(std::string_view pem_key, std::string_view data);

// n bytes from the system's cryptographically secure source; nullopt when
// it fails.
std::optional<std::string> SecureRandomBytes(size_t n);

// Incremental digest for bodies that are too big to hold in memory.
class Hasher {
 public:
  enum class Kind { kSha256, kMd5 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::string_view data);
  // The raw digest; the hasher is spent afterwards.
  std::string Finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace vesk::auth
