#pragma once
// The user's home folder as a command context knows it: every command and
// task asks here, so a context without a home folder reads the same
// everywhere (nothing, never an empty function called).

#include <filesystem>
#include <optional>

#include "state/command_context.h"

namespace vorlen {

[[nodiscard]] inline std::optional<std::filesystem::path> home_folder_of(
    const CommandContext& ctx) {
  return ctx.app.home_folder ? ctx.app.home_folder() : std::nullopt;
}

}  // namespace vorlen
