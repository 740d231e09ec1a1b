/*
 * Reads typed single values from parsed JSON and words the message when one does not fit. The
 * found_ functions describe a value, invalid_type and invalid_value wrap that description, and the
 * read_ functions return either the value or such a message. A value of the wrong kind is an
 * invalid type; an integer outside the target's range is an invalid value. Both float formatters
 * start from the scientific form of std::to_chars and use plain_decimal to write it without an
 * exponent.
 */
#include "records/json_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vorlen::json_values {

std::string found_null() { return "null"; }
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string found_integer(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }

namespace {

// "1.8446744073709552e+19" -> "18446744073709552000"; "1.5e-03" -> "0.0015".
std::string plain_decimal(const std::string& sci) {
  std::string sign, digits;
  std::size_t i = 0;
  if (sci[i] == '-') sign = "-", ++i;
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exp = i < sci.size() ? std::stoi(sci.substr(i + 1)) : 0;
  // For "1.5e-03" digits is "15" and point is -2, so two zeros go between "0." and the digits. For
  // "1.8446744073709552e+19" there are 17 digits and point is 20, so three zeros follow them.
  // "1.25e+01" splits after two digits: "12.5".
  int point = exp + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

}  // namespace

// `v` must be finite: infinity and NaN come out of std::to_chars without the exponent that the
// steps below look for.
std::string number_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc{}) return std::to_string(v);
  std::string sci(buf, end);
  auto e = sci.find('e');
  // std::stoi takes the sign and leading zeros, so "+16" gives 16 and "-07" gives -7; the exponent
  // is later written in that short form.
  int exp = std::stoi(sci.substr(e + 1));
  // Digits before the point: from 0.00001 up to 16 digits (what a double
  // holds whole), plain; beyond that, the exponent form.
  if (exp >= -5 && exp < 16) {
    std::string text = plain_decimal(sci);
    // 100 arrives as "1e+02", becomes "100" and then "100.0", so it still reads back as a
    // floating-point number.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  std::string mantissa = sci.substr(0, e);
  // Every double this large is whole.
  if (exp > 0 && mantissa.find('.') == std::string::npos) mantissa += ".0";
  return mantissa + "e" + std::to_string(exp);
}

std::string found_float(double v) {
  std::string text;
  // Infinity and NaN have no digits for plain_decimal to rearrange, so they are named first.
  if (std::isinf(v)) {
    text = v < 0 ? "-inf" : "inf";
  } else if (std::isnan(v)) {
    text = "NaN";
  } else {
    // Shortest round-trip digits, written out without an exponent.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    text = ec == std::errc{} ? plain_decimal(std::string(buf, end)) : std::to_string(v);
    // Unlike number_text, large values stay plain here too: 1e16 gives "10000000000000000.0".
    if (text.find('.') == std::string::npos) text += ".0";
  }
  return "floating point `" + text + "`";
}

std::string found_string(std::string_view v) {
  std::string out = "string \"";
  // The bytes are taken as unsigned: with a signed char, those of multi-byte UTF-8 would be
  // negative and count as control characters below 0x20. As it is, they pass through unchanged.
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_found(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return found_null();
    case nlohmann::json::value_t::boolean:
      return found_bool(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return found_integer(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return found_unsigned(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return found_float(v.get<double>());
    case nlohmann::json::value_t::string:
      return found_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Reached by binary and discarded values, which JSON text does not produce.
    default:
      return "unexpected value";
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

Result<std::string> read_string(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return tl::unexpected(invalid_type(describe_found(v), "a string"));
}

Result<bool> read_bool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return tl::unexpected(invalid_type(describe_found(v), "a boolean"));
}

// Parsed text holds every number without a minus sign as unsigned, so a
// signed zero was written "-0": a floating-point number, as the record
// reader sees it too.
static bool is_minus_zero(const nlohmann::json& v) {
  return v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0;
}

Result<std::uint64_t> read_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (is_minus_zero(v)) return tl::unexpected(invalid_type(found_float(-0.0), "u64"));
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // Parsed text brings no positive number here, since those are held as unsigned; a value built
    // in code from a signed integer can.
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return tl::unexpected(invalid_value(found_integer(i), "u64"));
  }
  return tl::unexpected(invalid_type(describe_found(v), "u64"));
}

Result<std::uint32_t> read_u32(const nlohmann::json& v) {
  // Has to come before the range checks: the stored integer is 0 and would pass them as a valid
  // u32.
  if (is_minus_zero(v)) return tl::unexpected(invalid_type(found_float(-0.0), "u32"));
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto i = v.get<std::int64_t>();
    // Negative numbers are refused before the unsigned read below, which would turn -1 into
    // 18446744073709551615 and put that in the message.
    if (i < 0) return tl::unexpected(invalid_value(found_integer(i), "u32"));
  }
  if (v.is_number_integer()) {
    auto u = v.get<std::uint64_t>();
    // 4294967295 is the largest value accepted; 4294967296 is reported as an invalid value, not
    // cut down to 0.
    if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
    return tl::unexpected(invalid_value(found_unsigned(u), "u32"));
  }
  return tl::unexpected(invalid_type(describe_found(v), "u32"));
}

}  // namespace vorlen::json_values
