#include "net/json_body.h"

namespace vorlen::net {

std::string decoding_error(std::string_view detail) {
  return "error decoding response body: " + std::string(detail);
}

tl::expected<nlohmann::json, std::string> parse_json_body(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(decoding_error(e.what()));
  }
}

}  // namespace vorlen::net
