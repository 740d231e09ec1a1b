#pragma once
// Routes the page's command calls to their handlers. The dispatcher only
// matches the name and starts a task; the task decodes the arguments, runs
// the handler and answers the call exactly once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/command_result.h"
#include "state/command_context.h"

namespace vorlen {

// Called once with (true, json text) or (false, error message). Callable from any thread.
using Responder = std::function<void(bool ok, std::string text)>;

struct CommandCall {
  std::string name;
  nlohmann::ordered_json args;  // the page's argument object, in its order; keys in camelCase
  Responder respond;
};

// True when `name` is one of the 22 commands and its task was started. On
// false the call was not answered: the shell rejects it with
// command_not_found_message().
[[nodiscard]] bool dispatch_command(const CommandContext& ctx, CommandCall call);

[[nodiscard]] bool is_command_name(std::string_view name);
[[nodiscard]] std::string command_not_found_message(std::string_view name);

}  // namespace vorlen
