#pragma once
// What a command handler answers: compact JSON text for the page on success,
// an error whose message is what the page sees otherwise.

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorlen {

using CommandResult = Result<std::string>;

[[nodiscard]] CommandResult reply_json(const nlohmann::json& value);
[[nodiscard]] CommandResult reply_ordered(const nlohmann::ordered_json& value);
// A refusal with the text the page shows.
[[nodiscard]] CommandResult reply_error(std::string message);
[[nodiscard]] CommandResult reply_error(Error error);

}  // namespace vorlen
