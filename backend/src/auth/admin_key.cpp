#include "auth/admin_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace vorlen {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

bool admin_key_matches(std::string_view configured_hash, std::string_view key) {
  if (configured_hash.empty()) return false;
  const std::string digest = sha256_hex(key);
  if (digest.size() != configured_hash.size()) return false;
  return CRYPTO_memcmp(digest.data(), configured_hash.data(), digest.size()) == 0;
}

}  // namespace vorlen
