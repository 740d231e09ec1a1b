#pragma once
// Booking: the calls with which an item's run hands its item back to the
// live state.
//
// The scheduler (download/queue.h) takes the first item of the queue not
// waiting out a retry's delay, puts its id into `active`, records it as
// running in the engine's books, and starts the item's run on the engine
// (download/item_run.h) with the item (moved: no list holds it) and the job
// generation it belongs to. Once the run has booked its outcome, the
// scheduler forgets the running entry (so its target is free again). A run
// ends in exactly one of these ways:
//
//   completed   book_completed(...); if it returned true: send
//               "download-complete", request_save(ctx), start_scheduler(ctx).
//   paused      requeue_front(...) with the item's status "paused".
//   retry       requeue_front(...) with status "retrying", then
//               restart_retry_after_delay(ctx, id, until, delay)
//               (download/queue.h), the item's `wait` set to `until`.
//   failed      book_failed(...) with status "failed" and `error` set; if it
//               returned true: send "download-error", save_state(ctx),
//               start_scheduler(ctx).
//   cancelled   release_active(...).
//
// Each of these takes the download lock itself and does nothing (returning
// false) when the generation is no longer the live one: a job that was
// cancelled, reset or left by switch_studio never books into the state that
// is live afterwards. The file on disk stays as it is. Before each piece of a
// body the run asks halt_of(); anything it adds to the live counters
// under its own hold of the lock it guards with is_current_job().

#include <cstdint>
#include <string>

#include "download/engine.h"
#include "download/transfer.h"
#include "records/download_records.h"
#include "state/command_context.h"

namespace vorlen::download {

// The caller holds the download lock, which guards `books`.
[[nodiscard]] bool is_current_job(const Books& books, JobGeneration generation);

// What a run does before its next piece: cancel when its job is stale or
// cancelled, pause when paused, else go on. Takes the download lock.
[[nodiscard]] Halt halt_of(AppState& state, JobGeneration generation);

// Completed: the id leaves `active`, the item's target joins
// completed_paths, and `length` is added to completed_bytes when the target
// was not there yet.
[[nodiscard]] bool book_completed(AppState& state, const DownloadItem& item,
                                  JobGeneration generation, std::uint64_t length);

// Paused or retried: the id leaves `active` and the item goes to the head of
// the queue, as it is.
[[nodiscard]] bool requeue_front(AppState& state, DownloadItem item, JobGeneration generation);

// Failed for good: the id leaves `active` and the item goes to the end of
// `failed`, as it is.
[[nodiscard]] bool book_failed(AppState& state, DownloadItem item, JobGeneration generation);

// Cancelled: the id leaves `active`.
void release_active(AppState& state, const std::string& id, JobGeneration generation);

}  // namespace vorlen::download
