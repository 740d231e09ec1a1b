#pragma once
// Start-up steps that need no window: the saved files are read into the
// state before the window exists, so the first command sees them.

#include <filesystem>
#include <optional>

#include "config/service_settings.h"
#include "state/app_state.h"

namespace vorlen {

// Removes what interrupted saves left behind, then reads the sign-in file
// and the download state of no studio ("state.json") from `home`. A missing file leaves its part at
// the defaults; so does an unreadable or invalid one, which is moved aside as "<name>.bad".
// Nothing in it ends the program: a load that fails in any way leaves its part
// at the defaults. `settings` tell whether administrator mode can be restored.
void load_saved_state(AppState& state, const std::optional<std::filesystem::path>& home,
                      const ServiceSettings& settings);

}  // namespace vorlen
