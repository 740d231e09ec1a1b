/*
 * Moves items from the waiting queue into runs on the engine and keeps the books that say which
 * runs exist. A posted pass claims one item per hold of the download lock and hands it to its run,
 * whose end callback removes the ticket from the books. A claimed item is recorded twice: its id
 * in `active` counts against the limit, while its entry in `running` holds its target and job
 * generation. Ending a job empties `active` at once, but a run's entry stays until that run ends,
 * so its target still counts as in use.
 */
#include "download/queue.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "download/engine.h"
#include "download/item_run.h"
#include "download/paths.h"

namespace vorlen::download {
namespace {

bool may_start(const DownloadItem& item, SteadyTime now) {
  return !item.wait.until || *item.wait.until <= now;
}

// In one hold of the download lock: the next item that may start, when the
// limits let one more run. Items waiting out a retry stand at the head, so
// the search ends soon.
std::optional<Claim> claim_next(AppState& state) {
  Engine& engine = engine_of(state);
  auto d = state.downloads.lock();
  // With a limit of 3 and 3 active ids nothing is claimed; a limit lowered to 2 stops new claims
  // but ends no run here.
  if (d->paused || d->cancelled || d->active.size() >= d->max_concurrent || d->queue.empty())
    return std::nullopt;
  const auto now = engine.now();
  auto next = std::find_if(d->queue.begin(), d->queue.end(),
                           [&](const DownloadItem& item) { return may_start(item, now); });
  if (next == d->queue.end()) return std::nullopt;
  // Taking and claiming under the same lock leaves no moment when the item is in neither the queue
  // nor the books.
  return claim_item(state, d, d->queue.take(next));
}

// One item of requeue_failed_items.
DownloadItem reset_item_for_retry(DownloadItem item) {
  item.status = ItemStatus::queued;
  item.retries = 0;
  item.error.reset();
  item.wait.until.reset();
  return item;
}

// Runs `fn` after `delay` on the engine's timer.
void on_engine_timer(const CommandContext& ctx, std::chrono::milliseconds delay,
                     std::function<void()> fn) {
  engine_of(*ctx.state).post_after(delay, std::move(fn));
}

}  // namespace

Claim claim_item(AppState& state, DownloadsGuard& d, DownloadItem item) {
  Books& books = books_of(state, d);
  Claim claim;
  claim.item = std::move(item);
  claim.item.wait.until.reset();
  // Reads `claim.item`, since `item` has been moved from.
  d->active.push_back(claim.item.id);
  claim.generation = books.generation;
  claim.ticket = books.next_ticket++;
  // Keyed by ticket, not id, so a run of an ended job and a new run of the same item have separate
  // entries.
  books.running.emplace(claim.ticket,
                        RunningItem{claim.item, item_target(claim.item), claim.generation});
  return claim;
}

void forget_running(AppState& state, std::uint64_t ticket) {
  auto d = state.downloads.lock();
  books_of(state, d).running.erase(ticket);
}

void start_scheduler(const CommandContext& ctx) {
  engine_of(*ctx.state).post([ctx] { process_queue(ctx); });
}

void process_queue(const CommandContext& ctx) {
  while (std::optional<Claim> claim = claim_next(*ctx.state)) {
    // Copied out because the claim is gone after this turn of the loop, while the callback may run
    // later.
    const std::uint64_t ticket = claim->ticket;
    start_item_run(ctx, std::move(claim->item), claim->generation,
                   [state = ctx.state, ticket] { forget_running(*state, ticket); });
  }
}

void restart_retry_after_delay(const CommandContext& ctx, std::string id, SteadyTime until,
                               std::chrono::milliseconds delay) {
  on_engine_timer(ctx, delay, [ctx, id = std::move(id), until] {
    {
      auto d = ctx.state->downloads.lock();
      for (DownloadItem& item : d->queue) {
        // If a later retry moved the wait from T1 to T2, the timer for T1 finds no match and
        // leaves the new wait alone.
        if (item.id == id && item.wait.until == until) {
          item.wait.until.reset();
          break;
        }
      }
    }
    start_scheduler(ctx);
  });
}

// Leaves `failed`, the counters and both flags as they are; callers set those themselves.
JobGeneration end_current_job(AppState& state, DownloadsGuard& d) {
  d->queue.clear();
  d->active.clear();
  return engine_of(state).end_job(d);
}

JobGeneration reset_download_state(AppState& state, DownloadsGuard& d) {
  const JobGeneration generation = end_current_job(state, d);
  d->failed.clear();
  d->completed_paths.clear();
  d->bytes_downloaded = 0;
  d->completed_bytes = 0;
  d->total_bytes = 0;
  d->paused = false;
  d->cancelled = false;
  books_of(state, d).dropped_files.clear();
  return generation;
}

std::unordered_set<std::string> targets_in_use(AppState& state, DownloadsGuard& d) {
  const Books& books = books_of(state, d);
  std::unordered_set<std::string> taken;
  taken.reserve(d->queue.size() + books.running.size());
  for (const DownloadItem& queued : d->queue) taken.insert(item_target(queued));
  // Uses the target stored at claim time; one that is also queued appears once in the set.
  for (const auto& [ticket, running] : books.running) taken.insert(running.target);
  return taken;
}

void retain_other_ids(std::vector<std::string>& active, const std::string& id) {
  active.erase(std::remove(active.begin(), active.end(), id), active.end());
}

std::vector<DownloadItem> requeue_failed_items(std::vector<DownloadItem> items) {
  for (DownloadItem& item : items) item = reset_item_for_retry(std::move(item));
  return items;
}

}  // namespace vorlen::download
