#pragma once
// The program's close: what the window's closing asks of the downloads.

#include <chrono>

#include "state/command_context.h"

namespace vorlen::download {

// The window has closed: when anything is to be saved (a save is asked for,
// or items run), saves once more, then stops the download engine, whose
// running downloads write what they hold to their part files. Returns false
// when that takes longer than `bound` (the rest then goes on unwatched).
[[nodiscard]] bool close_down(const CommandContext& ctx, std::chrono::milliseconds bound);

}  // namespace vorlen::download
