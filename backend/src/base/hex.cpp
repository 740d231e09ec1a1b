/*
 * Turns bytes into hexadecimal text by table lookup, with hex_lower() making one append_hex() call
 * per byte.
 */
#include "base/hex.h"

#include <string_view>

namespace vorlen {

void append_hex(std::string& out, unsigned char byte, HexCase letters) {
  static constexpr std::string_view lower = "0123456789abcdef";
  static constexpr std::string_view upper = "0123456789ABCDEF";
  const std::string_view digits = letters == HexCase::lower ? lower : upper;
  // 0x3F shifts to 3 and masks to 15, giving "3f".
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) append_hex(out, b);
  return out;
}

}  // namespace vorlen
