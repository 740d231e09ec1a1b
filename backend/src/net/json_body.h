#pragma once
// Reading a reply body as JSON. A body that does not decode is described the
// same way whatever went wrong inside it: error texts show the fixed prefix of
// the operation and this description, never the reader's own position.

#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vorlen::net {

inline constexpr std::string_view kDecodingError = "error decoding response body";

[[nodiscard]] tl::expected<nlohmann::json, std::string> parse_json_body(std::string_view body);

}  // namespace vorlen::net
