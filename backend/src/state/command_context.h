#pragma once
// What every command handler and the tasks it starts carry: the shell handle
// and the shared state.

#include "base/shell.h"
#include "state/app_state.h"

namespace vorlen {

struct CommandContext {
  AppHandle app;
  SharedState state;
};

}  // namespace vorlen
