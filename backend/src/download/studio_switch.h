#pragma once
// Switching the live download state from one studio to another.

#include <cstdint>

#include "state/command_context.h"

namespace vorlen::download {

// Switches the live state to another studio: the studio's file is read
// first, while the state being left stays live whole; then, in one hold of
// the download lock, the live state goes from the one studio's whole state
// to the other's; the picture of the state left, taken in that hold, is then
// written to its own file (not when it has no studio). Remembered files that
// are gone are then forgotten. A save, a status or a kill meanwhile never
// sees a state half switched.
void switch_to_studio(const CommandContext& ctx, std::uint64_t studio_id);

}  // namespace vorlen::download
