/*
 * Moves the sign-in state between memory and its file. Saving and deleting first take the writer
 * turn and then, briefly, the auth lock; keeping that order everywhere prevents two threads from
 * waiting on each other. Loading takes the auth lock alone and replaces the state field by field.
 */
#include "auth/auth_file.h"

#include <mutex>
#include <system_error>

#include "base/files.h"
#include "records/auth_records.h"

namespace vorlen {
namespace {

// One writer at a time for the sign-in file.
std::mutex& writer_turn() {
  static std::mutex m;
  return m;
}

// The auth lock ends with this function, so the state is not held while the file is being written.
AuthData copy_for_saving(Locked<AuthState>& auth) {
  auto state = auth.lock();
  AuthData data;
  data.provider = state->provider;
  data.session_id = state->session_id;
  data.user_profile = state->user_profile;
  data.studio_info = state->studio_info;
  data.admin_unlocked = state->admin_unlocked;
  return data;  // tokens stay null: the program never keeps any
}

}  // namespace

std::filesystem::path auth_file_path(const std::optional<std::filesystem::path>& home) {
  return home.value_or(std::filesystem::path{}) / kAuthFileName;
}

void load_auth_file(Locked<AuthState>& auth, const std::optional<std::filesystem::path>& home,
                    bool admin_key_configured) {
  // The file is read and parsed before the auth lock is taken; on failure the state is not
  // touched.
  auto data = files::load_saved_file(auth_file_path(home), parse_auth_data);
  if (!data) return;
  auto state = auth.lock();
  state->provider = std::move(data->provider);
  state->session_id = std::move(data->session_id);
  state->user_profile = std::move(data->user_profile);
  state->studio_info = std::move(data->studio_info);
  state->admin_unlocked = admin_key_configured && data->admin_unlocked;
}

void save_auth_file(Locked<AuthState>& auth, const std::optional<std::filesystem::path>& home) {
  std::lock_guard turn(writer_turn());
  // The copy must come after the turn is taken: a copy made earlier could wait behind a newer save
  // and then overwrite it.
  const std::string text = write_auth_data(copy_for_saving(auth));
  if (auto saved = files::write_file_atomically(auth_file_path(home), text, files::kOwnerOnly);
      !saved)
    log_failure("sign-in not saved", saved.error());
}

void change_and_delete_auth_file(Locked<AuthState>& auth,
                                 const std::optional<std::filesystem::path>& home,
                                 const std::function<bool(AuthState&)>& change) {
  std::lock_guard turn(writer_turn());
  bool changed = false;
  {
    auto state = auth.lock();
    // The callback runs inside the writer turn, a plain std::mutex, so it must not call
    // save_auth_file, which would take the same turn again.
    changed = change(*state);
  }
  if (!changed) return;
  const std::filesystem::path path = auth_file_path(home);
  std::error_code ec;
  // With an error code, remove does not throw, and a file that is not there leaves the code clear.
  std::filesystem::remove(path, ec);
  if (ec)
    log_failure("sign-in file not deleted",
                Error{ErrorKind::io, "cannot delete " + path.string() + ": " + ec.message()});
}

}  // namespace vorlen
