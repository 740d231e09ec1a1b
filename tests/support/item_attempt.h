#pragma once
// One queued item's attempt on the engine, started as the scheduler starts
// it (download/item_run.h) and waited for.

#include "download/booking.h"
#include "records/download_records.h"
#include "state/command_context.h"
#include "support/command_harness.h"

namespace vorlen::testing {

// Starts the attempt of `item` in job `generation` and waits until it has
// booked its outcome (or the engine dropped it).
void download_one(const CommandContext& ctx, DownloadItem item, download::JobGeneration generation);

// The same in the live job, the item's id active meanwhile, as the scheduler
// runs it.
void attempt_item(CommandHarness& h, DownloadItem item);

}  // namespace vorlen::testing
