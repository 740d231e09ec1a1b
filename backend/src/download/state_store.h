#pragma once
// When the state file is written: saves asked for now, coalesced ones for
// completions, the periodic save of a running job, and the reset that
// deletes the file.
//
// One save is under way at a time; it takes a picture of one moment and
// writes it (download/snapshot.h). A reset voids every save asked for
// before it: neither a save under way nor a coalesced one still to come
// brings the deleted file back.

#include <chrono>
#include <cstdint>

#include "download/snapshot.h"
#include "state/command_context.h"

namespace vorlen::download {

// How far the file may lag behind while completions ask for saves (longer
// for a queue whose saves take long: see request_save).
inline constexpr std::chrono::milliseconds kSaveCoalescing{1000};
inline constexpr std::chrono::milliseconds kPeriodicSaveInterval{10000};

// Writes the state file of the live studio now, and returns once a save
// that began after the call has ended (after the one under way, if any;
// callers waiting together share one). Failures are silent.
void save_state(const CommandContext& ctx);

// Writes the state file of the live studio off the calling thread, at once:
// a large queue makes a file of many megabytes.
void save_soon(const CommandContext& ctx);

// Writes `snapshot` as the one save under way (after the one under way,
// if any), whatever saves were asked for: the state a studio switch leaves.
void write_alone(const CommandContext& ctx, Snapshot snapshot);

// Asks for a save within kSaveCoalescing, or no sooner than a few times the
// last save's duration after it ended, whichever is later: requests that come
// meanwhile share it. For completions, which may come many per second.
void request_save(const CommandContext& ctx);

// reset_download_state, then deletes the state file of the studio that was
// live (a missing file is fine). Saves asked for before it write nothing.
// Returns the generation of the job the reset starts: every run of an earlier
// one books nothing.
JobGeneration reset_state_and_file(const CommandContext& ctx);

// Drops remembered paths whose file or folder is gone (the queries run
// outside the lock) and saves when any went.
void prune_completed_paths(const CommandContext& ctx);

// Saves every kPeriodicSaveInterval while items wait or run; ends at the
// first check that finds none. At most one runs at a time.
void run_periodic_save(const CommandContext& ctx);

}  // namespace vorlen::download
