/*
 * Each call allocates a fresh state; copies of the pointer share it.
 */
#include "state/app_state.h"

namespace vorlen {

SharedState make_app_state() { return std::make_shared<AppState>(); }

}  // namespace vorlen
