#pragma once
// One queued item's run on the engine (download/item_run.h), started and
// waited for.

#include "download/books.h"
#include "records/download_records.h"
#include "state/command_context.h"
#include "support/command_harness.h"

namespace vorlen::testing {

// Starts the run of `item` in job `generation` and waits until it has
// booked its outcome (or the engine dropped it). Nothing claims the item
// for it: no id in `active`, no running entry.
void run_in_job(const CommandContext& ctx, DownloadItem item, download::JobGeneration generation);

// The same in the live job, the item claimed as the scheduler claims it: its
// id active and a running entry in the books until the run has ended.
void run_item(CommandHarness& h, DownloadItem item);

}  // namespace vorlen::testing
