#include "download/queue.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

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

// While a thread runs a download task, the scheduler pass that the task asks
// for as it ends is run by that same thread once the task has returned, and
// the thread takes the next item itself: no hand-off to another thread (and
// no wake-up) per item.
struct DeferredPass {
  const AppState* state = nullptr;
  bool due = false;
};
thread_local DeferredPass* deferred_pass = nullptr;

class DeferPasses {
 public:
  explicit DeferPasses(DeferredPass& pass) : previous_(std::exchange(deferred_pass, &pass)) {}
  ~DeferPasses() { deferred_pass = previous_; }
  DeferPasses(const DeferPasses&) = delete;
  DeferPasses& operator=(const DeferPasses&) = delete;

 private:
  DeferredPass* previous_;
};

struct Claim {
  DownloadItem item;
  JobGeneration generation = 0;
  std::uint64_t ticket = 0;
};

DownloadTask task_of(const CommandContext& ctx) {
  return ctx.state->download_hooks.task ? ctx.state->download_hooks.task : default_download_task();
}

bool may_start(const DownloadItem& item, std::chrono::steady_clock::time_point now) {
  return !item.wait.until || *item.wait.until <= now;
}

// In one hold of the download lock: the next item that may start, when the
// limits let one more run. Items waiting out a retry stand at the head, so
// the search ends soon.
std::optional<Claim> claim_next(AppState& state) {
  auto d = state.downloads.lock();
  if (d->paused || d->cancelled || d->active.size() >= d->max_concurrent || d->queue.empty())
    return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  auto next = std::find_if(d->queue.begin(), d->queue.end(),
                           [&](const DownloadItem& item) { return may_start(item, now); });
  if (next == d->queue.end()) return std::nullopt;
  Claim claim;
  claim.item = std::move(*next);
  claim.item.wait.until.reset();
  // A save copies the queue in steps and counts what left ahead of them:
  // an item taken from further in counts as all the items up to it.
  d->queue_taken += static_cast<std::uint64_t>(next - d->queue.begin()) + 1;
  d->queue.erase(next);
  d->active.push_back(claim.item.id);
  claim.generation = d->generation;
  claim.ticket = d->next_ticket++;
  d->running.emplace(claim.ticket,
                     RunningTask{claim.item, item_target(claim.item), claim.generation});
  return claim;
}

// Runs the claimed item's task, then, when the task asked for a scheduler
// pass, the next item on this thread and the rest of the pass as usual.
void run_claimed(const CommandContext& ctx, DownloadTask task, Claim claim) {
  for (;;) {
    DeferredPass pass{ctx.state.get(), false};
    {
      RunningEntry entry(ctx.state, claim.ticket);
      DeferPasses defer(pass);
      try {
        task(ctx, std::move(claim.item), claim.generation);
      } catch (...) {
        // As the runtime would: the task's failure ends the task, and a pass
        // it asked for still runs.
      }
    }
    if (!pass.due) return;
    std::optional<Claim> next = claim_next(*ctx.state);
    if (!next) return;
    process_queue(ctx);  // anything more that the limits allow, on other threads
    claim = std::move(*next);
    task = task_of(ctx);
  }
}

}  // namespace

void start_scheduler(const CommandContext& ctx) {
  if (deferred_pass != nullptr && deferred_pass->state == ctx.state.get()) {
    deferred_pass->due = true;
    return;
  }
  ctx.app.runtime->spawn([ctx] { process_queue(ctx); });
}

void process_queue(const CommandContext& ctx) {
  const DownloadTask task = task_of(ctx);
  while (std::optional<Claim> claim = claim_next(*ctx.state)) {
    const std::uint64_t ticket = claim->ticket;
    const JobGeneration generation = claim->generation;
    try {
      ctx.app.runtime->spawn([ctx, task, claim = std::move(*claim)]() mutable {
        run_claimed(ctx, task, std::move(claim));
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

void restart_retry_after_delay(const CommandContext& ctx, std::string id,
                               std::chrono::steady_clock::time_point until,
                               std::chrono::milliseconds delay) {
  run_after(ctx, delay, [ctx, id = std::move(id), until] {
    {
      auto d = ctx.state->downloads.lock();
      for (DownloadItem& item : d->queue) {
        if (item.id == id && item.wait.until == until) {
          item.wait.until.reset();
          break;
        }
      }
    }
    start_scheduler(ctx);
  });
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
  item.wait.until.reset();
  return item;
}

std::vector<DownloadItem> requeue_failed_items(std::vector<DownloadItem> items) {
  for (DownloadItem& item : items) item = reset_item_for_retry(std::move(item));
  return items;
}

}  // namespace vorlen
