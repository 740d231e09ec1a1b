#pragma once
// Saving, resetting and pruning the live download state.
//
// A save copies the state in one hold of the download lock and numbers the
// copy; the file is then written whole (temporary file, rename) by one
// writer at a time, and a copy older than what the file last received, or
// than its deletion, is dropped. So an older picture never replaces a newer
// one, and a deleted file is not brought back by a save already under way.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "state/command_context.h"

namespace vorlen {

// How far the file may lag behind while completions ask for saves.
inline constexpr std::chrono::milliseconds kSaveCoalescing{1000};
inline constexpr std::chrono::milliseconds kPeriodicSaveInterval{10000};

// Milliseconds since 1970-01-01 UTC; 0 before that.
[[nodiscard]] std::uint64_t unix_time_ms();

// Writes the state file of the live studio now. Failures are silent.
void save_state(const CommandContext& ctx);

// Asks for a save within kSaveCoalescing: requests that come meanwhile
// share it. For completions, which may come many per second.
void request_save(const CommandContext& ctx);

// Empties queue, active, failed and completed_paths, zeroes the three
// counters and clears both flags; the studio, folder and limits stay. Starts
// a new job generation, so tasks still running book nothing. The caller
// holds the download lock.
void reset_download_state(DownloadManagerState& d);

// reset_download_state, then deletes the state file of the studio that was
// live (a missing file is fine).
void reset_state_and_file(const CommandContext& ctx);

// Drops remembered paths whose file or folder is gone (the queries run
// outside the lock) and saves when any went.
void prune_completed_paths(const CommandContext& ctx);

// Saves every kPeriodicSaveInterval while items wait or run; ends at the
// first check that finds none. At most one runs at a time.
void run_periodic_save(const CommandContext& ctx);

// Switches the live state to another studio: the state being left is saved
// to its own file (not when it has no studio), the live state is reset, and
// the studio's file is loaded and pruned.
void switch_to_studio(const CommandContext& ctx, std::uint64_t studio_id);

}  // namespace vorlen
