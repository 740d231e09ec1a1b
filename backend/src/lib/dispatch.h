#pragma once
// Routes the page's command calls to their handlers. The dispatcher only
// matches the name and starts a task; the task reads the arguments and runs
// the handler, which answers the call exactly once, at once or later (see
// lib/command_table.h). An exception from a handler answers with an error.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/command_result.h"
#include "base/responder.h"
#include "state/command_context.h"

namespace vorlen {

struct CommandCall {
  std::string name;
  nlohmann::ordered_json args;  // the page's argument object, in its order; keys in camelCase
  AnswerFunction respond;
};

// True when `name` is one of the 22 commands and its task was started. On
// false the call was not answered: the shell rejects it with
// command_not_found_message().
[[nodiscard]] bool dispatch_command(const CommandContext& ctx, CommandCall call);

[[nodiscard]] std::string command_not_found_message(std::string_view name);

}  // namespace vorlen
