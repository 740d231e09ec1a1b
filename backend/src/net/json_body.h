#pragma once
// Reading a reply body as JSON, with the client-style description of a
// decoding failure that error texts carry after their fixed prefix.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vorlen::net {

// "error decoding response body: <what the JSON reader said>"
[[nodiscard]] std::string decoding_error(std::string_view detail);

[[nodiscard]] tl::expected<nlohmann::json, std::string> parse_json_body(std::string_view body);

}  // namespace vorlen::net
