#include "lib/startup.h"

namespace vorlen {

void load_saved_state(AppState& state, const std::optional<std::filesystem::path>& home) {
  // The sign-in file and the state file are read here once their records
  // and readers exist; until then both parts stay at their defaults.
  (void)state;
  (void)home;
}

}  // namespace vorlen
