#include "net/json_body.h"

#include "records/record_io.h"

namespace vorlen::net {

Result<nlohmann::json> parse_json_body(std::string_view body) {
  // Read as a free value by the record reader: the same rules, the same
  // nesting limit, so no reply can nest deep enough to exhaust the stack of
  // whoever walks it later.
  auto value = records::read_text<nlohmann::json>(body);
  if (!value) return fail(ErrorKind::parse, std::string(kDecodingError));
  return std::move(*value);
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vorlen::net
