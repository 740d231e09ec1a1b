#include "records/record_io.h"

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
        out += J(key).dump(-1, ' ', false, J::error_handler_t::replace);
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
