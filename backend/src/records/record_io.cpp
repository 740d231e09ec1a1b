#include "records/record_io.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace vorlen::records {

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorlen::records

namespace vorlen::records {

void append_indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

namespace {

// Bytes that stand as they are in a JSON string: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Plain text stands as it is; anything else is escaped (or replaced, when
  // not UTF-8) by the JSON library.
  const bool plain = std::all_of(text.begin(), text.end(),
                                 [](char c) { return kPlainByte[static_cast<unsigned char>(c)]; });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += dump_compact(nlohmann::ordered_json(std::string(text)));
}

void append_json_u64(std::string& out, std::uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void append_dumped(std::string& out, const nlohmann::ordered_json& value, int depth) {
  const std::string text = dump_pretty(value);
  for (char c : text) {
    out += c;
    if (c == '\n') append_indent(out, depth);  // a raw line break only ends a line
  }
}

void append_object(std::string& out, std::span<const FieldInfo> fields, const void* record,
                   int depth) {
  if (fields.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ",\n";
    append_indent(out, depth + 1);
    append_json_string(out, fields[i].key);
    out += ": ";
    fields[i].append_pretty(out, record, depth + 1);
  }
  out += '\n';
  append_indent(out, depth);
  out += '}';
}

}  // namespace vorlen::records
