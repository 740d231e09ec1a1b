/*
 * Appends kStateFolderName to the home folder; without one, the name stands alone.
 */
#include "state/state_folder.h"

namespace vorlen {

std::filesystem::path state_folder(const std::optional<std::filesystem::path>& home) {
  return home.value_or(std::filesystem::path{}) / kStateFolderName;
}

}  // namespace vorlen
