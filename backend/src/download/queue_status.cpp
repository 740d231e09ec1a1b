/*
 * One DownloadManagerState is flattened into a status record: the counts are list sizes, and the
 * share and byte counts go through queue_share, so callers of either get the same figures.
 */
#include "download/queue_status.h"

namespace vorlen::download {

namespace {

std::uint64_t items_in_all(const DownloadManagerState& d) {
  return d.queue.size() + d.active.size() + d.completed_paths.size() + d.failed.size();
}

}  // namespace

QueueShare queue_share(const DownloadManagerState& d) {
  // The share counts files, not bytes, and failed ones stay in the total: 2 queued, 1 active, 6
  // completed and 1 failed give 6 of 10.
  return QueueShare{completed_percentage(d.completed_paths.size(), items_in_all(d)),
                    d.completed_bytes, d.total_bytes};
}

QueueStatus make_queue_status(const DownloadManagerState& d) {
  QueueStatus s;
  s.queued = d.queue.size();
  s.active = d.active.size();
  s.completed = d.completed_paths.size();
  s.failed = d.failed.size();
  s.total = items_in_all(d);
  const QueueShare share = queue_share(d);
  s.completed_bytes = share.completed_bytes;
  s.total_bytes = share.total_bytes;
  s.percentage = share.percentage;
  s.studio_id = d.studio_id;
  s.download_path = d.download_path;
  s.max_concurrent = d.max_concurrent;
  s.bandwidth_limit = d.bandwidth_limit;
  s.paused = d.paused;
  return s;
}

QueueStatus snapshot_queue_status(AppState& state) {
  // The guard lives until the full expression ends, so the whole status is built under the lock.
  return make_queue_status(*state.downloads.lock());
}

}  // namespace vorlen::download
