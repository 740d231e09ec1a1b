#pragma once
// The queue status the page polls, read from the live download state.

#include "records/status_records.h"
#include "state/app_state.h"

namespace vorlen {

// Takes the values from the live state; the caller holds the download lock.
[[nodiscard]] QueueStatus make_queue_status(const DownloadManagerState& downloads);

}  // namespace vorlen
