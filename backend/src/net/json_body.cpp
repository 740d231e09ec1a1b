#include "net/json_body.h"

namespace vorlen::net {

Result<nlohmann::json> parse_json_body(std::string_view body) {
  // A byte-order mark is no JSON; the reader would skip it silently.
  if (body.starts_with("\xEF\xBB\xBF")) return fail(ErrorKind::parse, std::string(kDecodingError));
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(ErrorKind::parse, std::string(kDecodingError));
  return value;
}

std::string lossy_text(const std::string& bytes) {
  // The replace handler of the JSON writer does exactly this substitution.
  std::string quoted =
      nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vorlen::net
