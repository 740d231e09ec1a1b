#include "lib/startup.h"

#include "auth/auth_file.h"
#include "download/state_file.h"

namespace vorlen {

void load_saved_state(AppState& state, const std::optional<std::filesystem::path>& home) {
  load_auth_file(state.auth, home);
  load_state(state.downloads, home);
}

}  // namespace vorlen
