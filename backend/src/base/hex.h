#pragma once
// Hexadecimal digits of bytes: digests, signatures, tokens, percent-encoding.

#include <cstddef>
#include <span>
#include <string>

namespace vorlen {

enum class HexCase { lower, upper };

// Appends the two digits of one byte, high digit first.
void append_hex(std::string& out, unsigned char byte, HexCase letters = HexCase::lower);

// Two lowercase digits per byte.
[[nodiscard]] std::string hex_lower(std::span<const unsigned char> bytes);

}  // namespace vorlen
