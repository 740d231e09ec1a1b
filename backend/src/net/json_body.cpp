#include "net/json_body.h"

#include <string>

namespace vorlen::net {

tl::expected<nlohmann::json, std::string> parse_json_body(std::string_view body) {
  // A byte-order mark is no JSON; the reader would skip it silently.
  if (body.starts_with("\xEF\xBB\xBF")) return tl::unexpected(std::string(kDecodingError));
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return tl::unexpected(std::string(kDecodingError));
  return value;
}

}  // namespace vorlen::net
