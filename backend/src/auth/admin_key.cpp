/*
 * Hashes a key with OpenSSL and compares the hexadecimal text of the digest with the configured
 * one.
 */
#include "auth/admin_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <span>
#include <stdexcept>

#include "base/hex.h"

namespace vorlen {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  return hex_lower(std::span<const unsigned char>(digest, length));
}

bool admin_key_matches(std::string_view configured_hash, std::string_view key) {
  if (configured_hash.empty()) return false;
  const std::string digest = sha256_hex(key);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // turned away first. The comparison is of text, so a configured hash in capitals matches no key.
  if (digest.size() != configured_hash.size()) return false;
  return CRYPTO_memcmp(digest.data(), configured_hash.data(), digest.size()) == 0;
}

}  // namespace vorlen
