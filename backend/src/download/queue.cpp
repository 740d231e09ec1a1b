#include "download/queue.h"

#include <algorithm>
#include <thread>

#include "download/download_task.h"
#include "download/queue_status.h"

namespace vorlen {
namespace {

// Forgets a running entry when its task's body has ended, however it ended.
class RunningEntry {
 public:
  RunningEntry(SharedState state, std::uint64_t ticket)
      : state_(std::move(state)), ticket_(ticket) {}
  ~RunningEntry() { state_->downloads.lock()->running.erase(ticket_); }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;

 private:
  SharedState state_;
  std::uint64_t ticket_;
};

}  // namespace

void start_scheduler(const CommandContext& ctx) {
  ctx.app.runtime->spawn([ctx] { process_queue(ctx); });
}

void process_queue(const CommandContext& ctx) {
  const DownloadTask task =
      ctx.state->download_hooks.task ? ctx.state->download_hooks.task : default_download_task();
  for (;;) {
    DownloadItem item;
    JobGeneration generation = 0;
    std::uint64_t ticket = 0;
    {
      auto d = ctx.state->downloads.lock();
      if (d->paused || d->cancelled || d->active.size() >= d->max_concurrent || d->queue.empty())
        return;
      item = std::move(d->queue.front());
      d->queue.pop_front();
      d->active.push_back(item.id);
      generation = d->generation;
      ticket = d->next_ticket++;
      d->running.emplace(ticket, RunningTask{item, item_target(item), generation});
    }
    try {
      ctx.app.runtime->spawn([ctx, task, item = std::move(item), generation, ticket]() mutable {
        RunningEntry entry(ctx.state, ticket);
        task(ctx, std::move(item), generation);
      });
    } catch (...) {
      // No thread to run it: the item goes back to the head and waits for
      // the next trigger.
      auto d = ctx.state->downloads.lock();
      auto it = d->running.find(ticket);
      if (it != d->running.end()) {
        if (d->generation == generation) {
          retain_other_ids(d->active, it->second.item.id);
          d->queue.push_front(std::move(it->second.item));
        }
        d->running.erase(it);
      }
      return;
    }
    std::this_thread::yield();
  }
}

void run_after(const CommandContext& ctx, std::chrono::milliseconds delay,
               std::function<void()> fn) {
  if (ctx.state->download_hooks.run_after)
    ctx.state->download_hooks.run_after(delay, std::move(fn));
  else
    ctx.app.runtime->spawn_after(delay, std::move(fn));
}

void restart_queue_after_delay(const CommandContext& ctx, std::chrono::milliseconds delay) {
  run_after(ctx, delay, [ctx] { start_scheduler(ctx); });
}

void retain_other_ids(std::vector<std::string>& active, const std::string& id) {
  active.erase(std::remove(active.begin(), active.end(), id), active.end());
}

void remove_from_active(AppState& state, const std::string& id) {
  retain_other_ids(state.downloads.lock()->active, id);
}

QueueStatus snapshot_queue_status(AppState& state) {
  return make_queue_status(*state.downloads.lock());
}

DownloadItem reset_item_for_retry(DownloadItem item) {
  item.status = "queued";
  item.retries = 0;
  item.error.reset();
  return item;
}

std::vector<DownloadItem> requeue_failed_items(std::vector<DownloadItem> items) {
  for (DownloadItem& item : items) item = reset_item_for_retry(std::move(item));
  return items;
}

}  // namespace vorlen
