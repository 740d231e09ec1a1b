#pragma once
// What a command handler answers: compact JSON text for the page on success,
// the error message the page sees otherwise.

#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vorlen {

using CommandResult = tl::expected<std::string, std::string>;

[[nodiscard]] CommandResult reply_json(const nlohmann::json& value);
[[nodiscard]] CommandResult reply_ordered(const nlohmann::ordered_json& value);
[[nodiscard]] CommandResult reply_error(std::string message);

}  // namespace vorlen
