/*
 * Hashes, MACs, encodes and signs bytes, calling libcrypto through a table of function pointers
 * that is filled on first use. Each call into the library goes through Crypto(), which loads the
 * table once and hands out the same one afterwards; the hex and base64 functions do not trigger
 * the load. The one-shot digests and MACs share two helpers and differ only in the algorithm they
 * pass. Hasher spreads a digest over several calls: construct, Update as often as needed, then
 * Finish once.
 */
#include "vesk/auth/crypto.h"

#include <cstdlib>
#include <string>
#include <type_traits>

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace vesk::auth {
namespace {

// libcrypto, loaded at the first digest rather than when the program starts:
// its relocation alone cost more than half of veskcli's start, which a
// listing of a local store (no signature, no digest) paid for nothing.
struct Api {
  // decltype takes only the signature from the OpenSSL headers, so these lines leave no symbol for
  // the linker to resolve. Each field needs its own bind line in LoadOnce, or it stays null.
  decltype(&::EVP_Digest) Digest;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_sha1) sha1;
  decltype(&::EVP_md5) md5;
  decltype(&::HMAC) Hmac;
  decltype(&::EVP_MD_CTX_new) MD_CTX_new;
  decltype(&::EVP_MD_CTX_free) MD_CTX_free;
  decltype(&::EVP_DigestInit_ex) DigestInit_ex;
  decltype(&::EVP_DigestUpdate) DigestUpdate;
  decltype(&::EVP_DigestFinal_ex) DigestFinal_ex;
  decltype(&::EVP_DigestSignInit) DigestSignInit;
  decltype(&::EVP_DigestSign) DigestSign;
  decltype(&::EVP_PKEY_get_base_id) PKEY_get_base_id;
  decltype(&::EVP_PKEY_free) PKEY_free;
  decltype(&::BIO_new_mem_buf) BIO_new_mem_buf;
  decltype(&::BIO_free) BIO_free;
  decltype(&::PEM_read_bio_PrivateKey) PEM_read_bio_PrivateKey;
  decltype(&::RAND_bytes) RAND_bytes;
};

const Api* LoadOnce() {
  // The soname of the major version these headers describe. libcurl, which
  // every store that signs or digests talks through, needs the same
  // library: a process that reaches a digest without it has had no store to
  // make one for, so it is missing only from a broken installation.
  const std::string soname = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
  // RTLD_NOW makes a library with unresolved symbols fail here instead of at some later call. The
  // handle is not closed, because the pointers in the table must stay valid until the process
  // ends.
  void* lib = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  static Api api;
  bool all = true;
  // fn is a reference to a field, so the reference has to be stripped from its type before the
  // cast. One missing name clears the flag for good, and the caller then gets null instead of a
  // half-filled table.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    all = all && fn != nullptr;
  };
  bind(api.Digest, "EVP_Digest");
  bind(api.sha256, "EVP_sha256");
  bind(api.sha1, "EVP_sha1");
  bind(api.md5, "EVP_md5");
  bind(api.Hmac, "HMAC");
  bind(api.MD_CTX_new, "EVP_MD_CTX_new");
  bind(api.MD_CTX_free, "EVP_MD_CTX_free");
  bind(api.DigestInit_ex, "EVP_DigestInit_ex");
  bind(api.DigestUpdate, "EVP_DigestUpdate");
  bind(api.DigestFinal_ex, "EVP_DigestFinal_ex");
  bind(api.DigestSignInit, "EVP_DigestSignInit");
  bind(api.DigestSign, "EVP_DigestSign");
  bind(api.PKEY_get_base_id, "EVP_PKEY_get_base_id");
  bind(api.PKEY_free, "EVP_PKEY_free");
  bind(api.BIO_new_mem_buf, "BIO_new_mem_buf");
  bind(api.BIO_free, "BIO_free");
  bind(api.PEM_read_bio_PrivateKey, "PEM_read_bio_PrivateKey");
  bind(api.RAND_bytes, "RAND_bytes");
  return all ? &api : nullptr;
}

// The loaded library; a digest cannot be made up, so without it (see
// LoadOnce) the process ends here rather than sign with garbage.
const Api& Crypto() {
  // Initialisation of a function-local static runs once even when several threads arrive together;
  // the others wait for the load to finish.
  static const Api* api = LoadOnce();
  if (api == nullptr) std::abort();
  return *api;
}

// The buffer fits the largest digest and len receives the real size, 32 for SHA-256 or 16 for MD5.
// The result is built from pointer and length because a digest may contain zero bytes.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Crypto().Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Crypto().Hmac(md, key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kB64. '=' gives -1 as well, so Base64Decode has to strip the padding first and
// rejects one in the middle of the text.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(Crypto().sha256(), data); }
std::string Md5(std::string_view data) { return Digest(Crypto().md5(), data); }
std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(Crypto().sha256(), key, data);
}
std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(Crypto().sha1(), key, data);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index before the table. Byte 0xe3 gives 14
  // and 3, so "e3".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through uint8_t keep a byte of 0x80 or more from being sign-extended over its
    // neighbours. "Man" becomes 0x4d616e, which splits into 19, 22, 5, 46 and so "TWFu".
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One byte left over makes two characters and "==", two make three and "=". "M" alone gives 19
  // and 16, so "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character beyond the groups of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Only the low `bits` bits of acc are still pending; older ones shift out of the top, which is
  // well defined for an unsigned type. For "TWE", 12 bits yield 'M' and leave 4, then 10 yield 'a'
  // and leave 2, which are dropped.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = B64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string Base64Url(std::string_view bytes) {
  std::string out = Base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> SignRs256(std::string_view pem_key, std::string_view data) {
  const Api& c = Crypto();
  // The BIO reads the caller's memory without copying it. The parsed key is an object of its own,
  // so the BIO can go before the key is used.
  BIO* bio = c.BIO_new_mem_buf(pem_key.data(), static_cast<int>(pem_key.size()));
  if (bio == nullptr) return std::nullopt;
  EVP_PKEY* key = c.PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  c.BIO_free(bio);
  if (key == nullptr) return std::nullopt;
  std::optional<std::string> out;
  EVP_MD_CTX* ctx = c.MD_CTX_new();
  size_t len = 0;
  // The type check keeps out keys of another kind, such as EC, which could sign but not as RS256.
  // The DigestSign call with a null buffer only asks how much room the signature needs.
  if (ctx != nullptr && c.PKEY_get_base_id(key) == EVP_PKEY_RSA &&
      c.DigestSignInit(ctx, nullptr, c.sha256(), nullptr, key) == 1 &&
      c.DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size()) == 1) {
    std::string sig(len, '\0');
    if (c.DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      // len went in as the buffer size and came back as the number of bytes written.
      sig.resize(len);
      out = std::move(sig);
    }
  }
  c.MD_CTX_free(ctx);
  c.PKEY_free(key);
  return out;
}

std::optional<std::string> SecureRandomBytes(size_t n) {
  std::string out(n, '\0');
  if (Crypto().RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  return out;
}

// The header holds the context as void* and so needs no OpenSSL include, hence the casts in these
// methods.
Hasher::Hasher(Kind kind) : ctx_(Crypto().MD_CTX_new()) {
  const Api& c = Crypto();
  // Whatever is not kSha256 becomes MD5, so a new Kind needs a case here.
  c.DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), kind == Kind::kSha256 ? c.sha256() : c.md5(),
                  nullptr);
}

Hasher::~Hasher() { Crypto().MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// Pieces count as one message: "ab" and then "c" give the digest of "abc".
void Hasher::Update(std::string_view data) {
  Crypto().DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// The context is finalised and not initialised again, so neither Update nor Finish may follow.
std::string Hasher::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Crypto().DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace vesk::auth
