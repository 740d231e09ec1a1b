#pragma once
// The page's queue commands, and the two that act on the whole saved state.
// Every command that changes the saved fields writes the state file before
// it answers.

#include <cstdint>

#include "base/command_result.h"
#include "state/command_context.h"

namespace vorlen::download {

[[nodiscard]] CommandResult get_queue_status(const CommandContext& ctx);
[[nodiscard]] CommandResult pause_all(const CommandContext& ctx);
[[nodiscard]] CommandResult resume_all(const CommandContext& ctx);
[[nodiscard]] CommandResult cancel_all(const CommandContext& ctx);
// Replies how many failed items went back to the queue.
[[nodiscard]] CommandResult retry_failed(const CommandContext& ctx);
[[nodiscard]] CommandResult set_concurrent_downloads(const CommandContext& ctx,
                                                     std::uint64_t count);
[[nodiscard]] CommandResult set_bandwidth_limit(const CommandContext& ctx,
                                                std::uint64_t limit_mbps);
[[nodiscard]] CommandResult reset_state(const CommandContext& ctx);
// Another studio than the account's own needs administrator mode.
[[nodiscard]] CommandResult switch_studio(const CommandContext& ctx, std::uint64_t studio_id);

}  // namespace vorlen::download
