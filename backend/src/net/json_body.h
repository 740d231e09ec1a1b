#pragma once
// Reading a reply body. A body that does not decode as JSON is described the
// same way whatever went wrong inside it: error texts show the fixed prefix of
// the operation and this description, never the reader's own position.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorlen::net {

inline constexpr std::string_view kDecodingError = "error decoding response body";

// The body as JSON; ErrorKind::parse with kDecodingError otherwise.
[[nodiscard]] Result<nlohmann::json> parse_json_body(std::string_view body);

// The member `key` of an object when it is a string; nothing otherwise.
[[nodiscard]] std::optional<std::string> string_member(const nlohmann::json& object,
                                                       std::string_view key);

}  // namespace vorlen::net
