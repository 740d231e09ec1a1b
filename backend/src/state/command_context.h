#pragma once
// What every command handler and the tasks it starts carry: the app handle
// and the shared state.

#include "state/app_handle.h"
#include "state/app_state.h"

namespace vorlen {

struct CommandContext {
  AppHandle app;
  SharedState state;
};

}  // namespace vorlen
