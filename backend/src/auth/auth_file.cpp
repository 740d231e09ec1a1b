#include "auth/auth_file.h"

#include "lib/files.h"
#include "records/auth_records.h"

namespace vorlen {

std::filesystem::path auth_file_path(const std::optional<std::filesystem::path>& home) {
  return home.value_or(std::filesystem::path{}) / kAuthFileName;
}

void load_auth_file(Locked<AuthState>& auth, const std::optional<std::filesystem::path>& home) {
  const std::filesystem::path path = auth_file_path(home);
  std::optional<std::string> text = files::read_saved_file(path);
  if (!text) return;
  auto data = parse_auth_data(*text);
  if (!data) {
    (void)files::move_aside(path);
    return;
  }
  auto state = auth.lock();
  state->provider = std::move(data->provider);
  state->session_id = std::move(data->session_id);
  state->user_profile = std::move(data->user_profile);
  state->studio_info = std::move(data->studio_info);
  state->admin_unlocked = data->admin_unlocked;
}

}  // namespace vorlen
