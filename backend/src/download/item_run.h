#pragma once
// An item's run on the engine: makes the item's folder, finds its link,
// fetches the file (download/transfer.h) and hands the item back to the
// engine as completed, paused, cancelled, retried or failed
// (download/booking.h). A run of a job that is no longer live books
// nothing. It is a Run of the engine's network thread
// (download/engine.h): the link lookup and the file's requests are
// exchanges of the engine's multi handle, and a pause or cancel ends them
// at once.

#include <functional>

#include "download/booking.h"

namespace vorlen::download {

// Starts the run of one item that the scheduler took on the engine;
// `ended` runs once it has booked its outcome (and written the state file
// when it failed for good).
void start_item_run(const CommandContext& ctx, DownloadItem item, JobGeneration generation,
                    std::function<void()> ended);

}  // namespace vorlen::download
