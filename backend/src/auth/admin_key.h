#pragma once
// The administrator key: only its SHA-256 digest is built into the program.

#include <string>
#include <string_view>

namespace vorlen {

// SHA-256 of the bytes, as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// True when the key's digest equals `configured_hash`, compared in constant
// time. An empty configured hash matches no key.
[[nodiscard]] bool admin_key_matches(std::string_view configured_hash, std::string_view key);

}  // namespace vorlen
