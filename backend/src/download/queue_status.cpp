#include "download/queue_status.h"

namespace vorlen {

QueueStatus make_queue_status(const DownloadManagerState& d) {
  QueueStatus s;
  s.queued = d.queue.size();
  s.active = d.active.size();
  s.completed = d.completed_paths.size();
  s.failed = d.failed.size();
  s.total = s.queued + s.active + s.completed + s.failed;
  s.bytes_downloaded = d.completed_bytes;
  s.total_bytes = d.total_bytes;
  s.percentage = completed_percentage(s.completed, s.total);
  s.studio_id = d.studio_id;
  s.download_path = d.download_path;
  s.max_concurrent = d.max_concurrent;
  s.bandwidth_limit = d.bandwidth_limit;
  s.paused = d.paused;
  return s;
}

}  // namespace vorlen
