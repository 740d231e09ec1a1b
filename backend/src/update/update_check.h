#pragma once
// Whether a newer version of the program has been published, and opening
// the latest Windows build's download link in the browser.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/command_result.h"
#include "state/app_handle.h"

namespace vorlen {

// "1.0.10" -> {1, 0, 10}; a part that is not a plain unsigned number counts as 0.
[[nodiscard]] std::vector<std::uint64_t> parse_version_parts(std::string_view text);

// Compares the first three parts numerically: 1 when a is newer, 0 equal, -1 older.
[[nodiscard]] int compare_versions(std::string_view a, std::string_view b);

// Command handlers; they use no application state.
[[nodiscard]] CommandResult check_for_update(const AppHandle& app);
[[nodiscard]] CommandResult open_update_download(const AppHandle& app);

}  // namespace vorlen
