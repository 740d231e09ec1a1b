#pragma once
// The queue and its scheduler. There is no long-lived scheduler: every event
// that may let an item run posts a `process_queue` pass to the engine's
// network thread (download/engine.h), which starts what the limits allow
// there and ends. Each hold of the download lock tests the limits and moves
// at most one item, so any number of passes together never run more than
// `max_concurrent` items.

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "download/engine.h"
#include "records/download_records.h"
#include "state/command_context.h"

namespace vorlen::download {

// An item taken for a run: the job it runs in and its ticket in the
// engine's running books.
struct Claim {
  DownloadItem item;
  JobGeneration generation = 0;
  std::uint64_t ticket = 0;
};

// Books `item`, already out of the queue, as running in the live job: its
// retry wait ends, and it joins `active` and the engine's running books. The
// caller holds the download part of `state` (`d`).
[[nodiscard]] Claim claim_item(AppState& state, DownloadsGuard& d, DownloadItem item);

// Takes the ended run of `ticket` off the engine's running books.
void forget_running(AppState& state, std::uint64_t ticket);

// Posts a `process_queue` pass to the engine.
void start_scheduler(const CommandContext& ctx);

// Takes items from the head of the queue while neither paused nor cancelled
// and fewer than `max_concurrent` are active, starting one item's run
// each on the engine (download/item_run.h). An item still waiting out a
// retry's delay keeps its place and is passed by.
void process_queue(const CommandContext& ctx);

// The retry of item `id` is due after `delay`: when the engine's timer
// fires, the item's wait ends (unless a later retry set another, `until`
// being this one's end) and the scheduler starts.
void restart_retry_after_delay(const CommandContext& ctx, std::string id, SteadyTime until,
                               std::chrono::milliseconds delay);

// Ends the live job of `state`, whose download part the caller holds (`d`):
// the queue and the active list empty, and the job's runs end and
// book nothing (Engine::end_job). Returns the new job's generation.
JobGeneration end_current_job(AppState& state, DownloadsGuard& d);

// Ends the live job (end_current_job), empties failed and completed_paths,
// zeroes the three counters, clears both flags and forgets what a cancel
// dropped; the studio, folder and limits stay. The caller holds the
// download part of `state` (`d`). Returns the new job's generation.
JobGeneration reset_download_state(AppState& state, DownloadsGuard& d);

// The targets of the items waiting in the queue and of every run the engine
// holds (of any job: an ended one may still be writing). Two runs must never
// write one file, so an item for one of them is not queued again. The caller
// holds the download part of `state` (`d`).
[[nodiscard]] std::unordered_set<std::string> targets_in_use(AppState& state, DownloadsGuard& d);

// Removes every entry equal to `id`, keeping the others in order. The caller
// holds the download lock.
void retain_other_ids(std::vector<std::string>& active, const std::string& id);

// Back to the queue: "queued", no retries spent, no error; the rest kept.
[[nodiscard]] std::vector<DownloadItem> requeue_failed_items(std::vector<DownloadItem> items);

}  // namespace vorlen::download
