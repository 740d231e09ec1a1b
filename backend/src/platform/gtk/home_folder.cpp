#include <glib.h>

#include "platform/native_shell.h"

namespace vorlen::platform {

std::optional<std::filesystem::path> home_folder() {
  // $HOME when set, else the password database.
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace vorlen::platform
