#include "records/record_io.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "records/record_reader.h"

namespace vorlen::records {

namespace {

// The library's own writer, but with our number form: it drops the ".0" of a
// whole double from 1e15 on ("1e+15").
template <JsonType J>
void write_compact(const J& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        write_compact(member, out);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_compact(element, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::number_float: {
      double v = value.template get<double>();
      out += std::isfinite(v) ? number_text(v) : "null";
      break;
    }
    // The common kinds without a serializer of the library for each value
    // (events are written many times a second); the same text.
    case nlohmann::json::value_t::string:
      append_json_string(out, value.template get_ref<const typename J::string_t&>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      append_json_u64(out, value.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    default:
      out += value.dump(-1, ' ', false, J::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string dump_compact(const nlohmann::json& value) {
  std::string out;
  write_compact(value, out);
  return out;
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
  out += nlohmann::ordered_json(std::string(text))
             .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
