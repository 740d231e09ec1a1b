#pragma once
// Saving, resetting and pruning the live download state.
//
// One save is under way at a time. It copies the state as of one moment,
// the queue in steps from its tail so that no hold of the download lock
// spans the whole queue, numbers the copy, writes it to a temporary file as
// it goes and renames that over the state file; the copy is dropped once
// written. A copy older than what the file last received, or than its
// deletion, is not renamed into place, so an older picture never replaces a
// newer one. A reset voids every save asked for before it: neither a save
// under way nor a coalesced one still to come brings the deleted file back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "download/engine.h"
#include "state/command_context.h"

namespace vorlen {

// How far the file may lag behind while completions ask for saves (longer
// for a queue whose saves take long: see request_save).
inline constexpr std::chrono::milliseconds kSaveCoalescing{1000};
inline constexpr std::chrono::milliseconds kPeriodicSaveInterval{10000};

// Milliseconds since 1970-01-01 UTC; 0 before that.
[[nodiscard]] std::uint64_t unix_time_ms();

// Writes the state file of the live studio now, and returns once a save
// that began after the call has ended (after the one under way, if any;
// callers waiting together share one). Failures are silent.
void save_state(const CommandContext& ctx);

// Writes the state file of the live studio off the calling thread, at once:
// a large queue makes a file of many megabytes.
void save_soon(const CommandContext& ctx);

#ifdef VORLEN_TEST_BUILD
// Test builds only: `fn` runs after each hold of the download lock in which
// a save copies the state (`last` for the hold that ends the copy); empty:
// nothing.
void on_save_step(AppState& state, std::function<void(bool last)> fn);
#endif

// Asks for a save within kSaveCoalescing, or no sooner than a few times the
// last save's duration after it ended, whichever is later: requests that come
// meanwhile share it. For completions, which may come many per second.
void request_save(const CommandContext& ctx);

// Ends the live job (end_current_job), empties failed and completed_paths,
// zeroes the three counters, clears both flags and forgets what a cancel
// dropped; the studio, folder and limits stay. The caller holds the
// download part of `state` (`d`).
void reset_download_state(AppState& state, download::DownloadsGuard& d);

// reset_download_state, then deletes the state file of the studio that was
// live (a missing file is fine). Saves asked for before it write nothing.
void reset_state_and_file(const CommandContext& ctx);

// Drops remembered paths whose file or folder is gone (the queries run
// outside the lock) and saves when any went.
void prune_completed_paths(const CommandContext& ctx);

// Saves every kPeriodicSaveInterval while items wait or run; ends at the
// first check that finds none. At most one runs at a time.
void run_periodic_save(const CommandContext& ctx);

// The window has closed: when anything is to be saved (a save is asked for,
// or items run), saves once more, then stops the download engine, whose
// running downloads write what they hold to their part files. Returns false
// when that takes longer than `bound` (the rest then goes on unwatched).
[[nodiscard]] bool close_down(const CommandContext& ctx, std::chrono::milliseconds bound);

// Switches the live state to another studio: the state being left is saved
// to its own file (not when it has no studio), the live state is reset, and
// the studio's file is loaded and pruned.
void switch_to_studio(const CommandContext& ctx, std::uint64_t studio_id);

}  // namespace vorlen
