#include "core/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/canonical_json.h"

namespace kavro {
namespace {

// OpenSSL fails these only when it cannot allocate or its library is broken; no caller could
// recover, and a wrong digest must never be returned in place of a real one.
[[noreturn]] void CryptoFailed(const char* what) {
  std::fprintf(stderr, "kavrod: %s failed\n", what);
  std::abort();
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may carry a null pointer, which HMAC does not take as an empty key.
  const char* key_data = key.empty() ? "" : key.data();
  if (key.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    CryptoFailed("HMAC key length");
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), md,
           &len) == nullptr) {
    CryptoFailed("HMAC-SHA256");
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string Mac(std::string_view key, std::string_view message) {
  std::string hex = HmacSha256(key, message);
  hex.resize(16);
  return hex;
}

std::string HmacHex(std::string_view key, std::string_view message) {
  return HmacSha256(key, message);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    CryptoFailed("SHA-256");
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool VerifySignedConfig(std::string_view config, std::string_view integrity,
                        std::string_view secret) {
  Result<std::string> canonical = CanonicalJSON(config);
  if (!canonical) return false;
  std::string want = HmacHex(secret, *canonical);
  // The length of a digest is no secret; its bytes are, so they are compared in constant time.
  return integrity.size() == want.size() &&
         CRYPTO_memcmp(integrity.data(), want.data(), want.size()) == 0;
}

std::string DeviceSignature(std::string_view secret, std::string_view method, std::string_view path,
                            int64_t timestamp, std::string_view nonce, std::string_view body) {
  std::string text;
  text.reserve(method.size() + path.size() + nonce.size() + 20 + 64 + 4);
  // Only ASCII letters change case; toupper() would depend on the process locale.
  for (char c : method) text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  text += '\n';
  text.append(path);
  text += '\n';
  text += std::to_string(timestamp);
  text += '\n';
  text.append(nonce);
  text += '\n';
  text += Sha256Hex(body);
  return HmacSha256(secret, text);
}

}  // namespace kavro
