#include "lib/startup.h"

#include "auth/auth_file.h"
#include "base/files.h"
#include "download/state_file.h"

namespace vorlen {

namespace {

// Runs one step of the load; whatever it throws, the program goes on.
template <class Step>
void guarded(Step&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

void load_saved_state(AppState& state, const std::optional<std::filesystem::path>& home,
                      const ServiceSettings& settings) {
  // A save cut short (the window closed during it) leaves its temporary
  // copy; the sign-in file's holds the session id.
  guarded([&] {
    const std::filesystem::path auth_file = auth_file_path(home);
    files::remove_stale_temporaries(auth_file.parent_path().empty() ? "." : auth_file.parent_path(),
                                    auth_file.filename().string());
  });
  guarded([&] { files::remove_stale_temporaries(state_folder(home), ""); });
  guarded([&] { load_auth_file(state.auth, home, !settings.admin_key_hash.empty()); });
  guarded([&] { load_state(state.downloads, home); });
}

}  // namespace vorlen
