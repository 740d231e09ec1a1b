#include "lib/startup.h"

#include "auth/auth_file.h"
#include "base/files.h"
#include "download/state_file.h"
#include "state/state_folder.h"

namespace vorlen {

namespace {

// Runs one step of the load; whatever it throws is logged, and the program
// goes on.
template <class Step>
void guarded(std::string_view step_name, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    try {
      log_failure(step_name, Error{ErrorKind::internal, e.what()});
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace

void load_saved_state(AppState& state, const std::optional<std::filesystem::path>& home,
                      const ServiceSettings& settings) {
  // A save cut short (the window closed during it) leaves its temporary
  // copy; the sign-in file's holds the session id.
  guarded("stale temporary files not removed", [&] {
    const std::filesystem::path auth_file = auth_file_path(home);
    files::remove_stale_temporaries(auth_file.parent_path().empty() ? "." : auth_file.parent_path(),
                                    auth_file.filename().string());
  });
  guarded("stale temporary files not removed",
          [&] { files::remove_stale_temporaries(state_folder(home), ""); });
  guarded("sign-in not restored",
          [&] { load_auth_file(state.auth, home, !settings.admin_key_hash.empty()); });
  guarded("downloads not restored", [&] { download::load_state(state.downloads, home); });
}

}  // namespace vorlen
