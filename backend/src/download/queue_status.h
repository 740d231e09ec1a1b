#pragma once
// The queue status the page polls, read from the live download state.

#include <cstdint>

#include "records/status_records.h"
#include "state/app_state.h"

namespace vorlen::download {

// The share of the queue done and its byte counts, as the status has them
// (what a progress event shows). The caller holds the download lock.
struct QueueShare {
  double percentage = 0.0;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
};
[[nodiscard]] QueueShare queue_share(const DownloadManagerState& downloads);

// Takes the values from the live state; the caller holds the download lock.
[[nodiscard]] QueueStatus make_queue_status(const DownloadManagerState& downloads);

// The queue status, read in one hold of the download lock.
[[nodiscard]] QueueStatus snapshot_queue_status(AppState& state);

}  // namespace vorlen::download
