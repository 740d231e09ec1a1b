#include "download/queue_commands.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "auth/session.h"
#include "download/engine.h"
#include "download/paths.h"
#include "download/queue.h"
#include "download/queue_status.h"
#include "download/state_store.h"
#include "download/studio_switch.h"
#include "records/part_file.h"

namespace vorlen::download {

CommandResult get_queue_status(const CommandContext& ctx) {
  return queue_status_body(snapshot_queue_status(*ctx.state));
}

CommandResult pause_all(const CommandContext& ctx) {
  {
    auto d = ctx.state->downloads.lock();
    d->paused = true;
    for (DownloadItem& item : d->queue) item.status = ItemStatus::paused;
  }
  engine_of(*ctx.state).wake();  // the runs stop now
  save_state(ctx);
  return reply_json(true);
}

CommandResult resume_all(const CommandContext& ctx) {
  {
    auto d = ctx.state->downloads.lock();
    d->paused = false;
    d->cancelled = false;
    for (DownloadItem& item : d->queue)
      if (item.status == ItemStatus::paused) item.status = ItemStatus::queued;
  }
  save_state(ctx);
  start_scheduler(ctx);
  return reply_json(true);
}

CommandResult cancel_all(const CommandContext& ctx) {
  Engine& engine = engine_of(*ctx.state);
  {
    auto d = ctx.state->downloads.lock();
    Books& books = engine.books(d);
    // What the dropped items left on disk stays known, so that deleting the
    // downloaded files after a cancel still finds it.
    for (const DownloadItem& item : d->queue)
      books.dropped_files.push_back(part_path_of(item_target(item)).string());
    for (const auto& [ticket, running] : books.running) {
      if (running.generation != books.generation) continue;
      books.dropped_files.push_back(running.target);
      books.dropped_files.push_back(part_path_of(running.target).string());
    }
    end_current_job(*ctx.state, d);
    d->paused = false;
    d->cancelled = true;
  }
  save_state(ctx);
  return reply_json(true);
}

CommandResult retry_failed(const CommandContext& ctx) {
  std::size_t moved = 0;
  {
    auto d = ctx.state->downloads.lock();
    if (!d->failed.empty()) {
      const Books& books = books_of(*ctx.state, d);
      std::unordered_set<std::string> ending;  // targets of runs of ended jobs
      for (const auto& [ticket, running] : books.running)
        if (running.generation != books.generation) ending.insert(running.target);
      std::unordered_set<std::string> taken = targets_in_use(*ctx.state, d);
      std::vector<DownloadItem> retried;
      std::vector<DownloadItem> kept;
      for (DownloadItem& item : d->failed) {
        const std::string target = item_target(item);
        // A run of an ended job still lets go of the file: the item waits
        // in `failed` for a later retry rather than be lost or run beside it.
        if (ending.contains(target)) {
          kept.push_back(std::move(item));
          continue;
        }
        ++moved;
        // A target that waits or downloads already (a later start queued it
        // again, or another failed item of it went first) is left to that item.
        if (taken.insert(target).second) retried.push_back(std::move(item));
      }
      d->failed = std::move(kept);
      for (DownloadItem& item : requeue_failed_items(std::move(retried)))
        d->queue.push_back(std::move(item));
    }
    d->paused = false;
  }
  if (moved > 0) save_state(ctx);
  start_scheduler(ctx);
  return reply_json(moved);
}

CommandResult set_concurrent_downloads(const CommandContext& ctx, std::uint64_t count) {
  ctx.state->downloads.lock()->max_concurrent = count;
  start_scheduler(ctx);
  return reply_json(true);
}

CommandResult set_bandwidth_limit(const CommandContext& ctx, std::uint64_t limit_mbps) {
  ctx.state->downloads.lock()->bandwidth_limit = limit_mbps;
  return reply_json(true);
}

CommandResult reset_state(const CommandContext& ctx) {
  reset_state_and_file(ctx);
  return reply_json(true);
}

CommandResult switch_studio(const CommandContext& ctx, std::uint64_t studio_id) {
  if (!may_use_studio(*ctx.state, studio_id))
    return reply_error("Administrator mode is required to switch to another studio");
  if (ctx.state->downloads.lock()->studio_id == studio_id)
    return queue_status_body(snapshot_queue_status(*ctx.state));
  switch_to_studio(ctx, studio_id);
  return queue_status_body(snapshot_queue_status(*ctx.state));
}

}  // namespace vorlen::download
