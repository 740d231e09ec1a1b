#include "download/state_store.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/allocator.h"
#include "download/engine.h"
#include "download/paths.h"
#include "download/queue.h"
#include "download/snapshot.h"
#include "download/state_file.h"
#include "state/home_folder.h"

namespace vorlen::download {
namespace fs = std::filesystem;
namespace {

// A coalesced save starts no sooner than this many times the last save's
// duration after that save ended, so saving takes at most a fifth of a
// thread however long the queue.
constexpr int kSaveSpacing = 4;

SteadyTime now_of(const CommandContext& ctx) { return engine_of(*ctx.state).now(); }

// Runs `fn` on the runtime once `delay` has passed (download/clock.h).
void run_after(const CommandContext& ctx, std::chrono::milliseconds delay,
               std::function<void()> fn) {
  engine_of(*ctx.state).clock().run_after(delay, *ctx.app.runtime, std::move(fn));
}

// Runs `save` as the one save under way, waiting for another to end first.
template <class Save>
void as_the_writer(StateSaver& saver, std::unique_lock<std::mutex>& lock, Save save) {
  saver.changed.wait(lock, [&] { return !saver.writing; });
  saver.writing = true;
  lock.unlock();
  struct Done {
    StateSaver& saver;
    std::unique_lock<std::mutex>& lock;
    ~Done() {
      lock.lock();
      saver.writing = false;
      saver.changed.notify_all();
    }
  } done{saver, lock};
  save();
}

// Returns once a save that began after request `ticket` has ended (or a
// reset came after it). Requests waiting together share one save.
void serve(const CommandContext& ctx, std::uint64_t ticket) {
  StateSaver& saver = ctx.state->saver;
  std::unique_lock lock(saver.mutex);
  while (saver.served < ticket) {
    if (saver.writing) {
      saver.changed.wait(lock);
      continue;
    }
    const std::uint64_t upto = saver.asked;
    if (upto <= saver.voided) {
      saver.served = std::max(saver.served, upto);
      break;
    }
    SteadyTime start;
    bool idle = false;
    as_the_writer(saver, lock, [&] {
      start = now_of(ctx);
      Snapshot snapshot = snapshot_in_steps(ctx);
      idle = snapshot.idle;
      write_snapshot(ctx, std::move(snapshot), upto);
    });
    const SteadyTime end = now_of(ctx);
    saver.served = std::max(saver.served, upto);
    saver.next_deferred = end + kSaveSpacing * (end - start);
    if (idle) {
      // The job has ended: hand back what its saves and runs left free.
      lock.unlock();
      release_free_memory();
      lock.lock();
    }
  }
}

void periodic_tick(const CommandContext& ctx) {
  {
    auto d = ctx.state->downloads.lock();
    if (d->queue.empty() && d->active.empty()) {
      d->saves.periodic_running = false;
      return;
    }
  }
  save_state(ctx);
  run_after(ctx, kPeriodicSaveInterval, [ctx] { periodic_tick(ctx); });
}

}  // namespace

void save_soon(const CommandContext& ctx) {
  run_after(ctx, std::chrono::milliseconds(0), [ctx] { save_state(ctx); });
}

void write_alone(const CommandContext& ctx, Snapshot snapshot) {
  StateSaver& saver = ctx.state->saver;
  std::unique_lock lock(saver.mutex);
  as_the_writer(saver, lock, [&] { write_snapshot(ctx, std::move(snapshot), std::nullopt); });
}

void save_state(const CommandContext& ctx) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(ctx.state->saver.mutex);
    ticket = ++ctx.state->saver.asked;
  }
  serve(ctx, ticket);
}

void request_save(const CommandContext& ctx) {
  StateSaver& saver = ctx.state->saver;
  std::chrono::milliseconds delay = kSaveCoalescing;
  {
    std::lock_guard lock(saver.mutex);
    ++saver.asked;
    if (saver.deferred_due) return;
    saver.deferred_due = true;
    const auto spaced =
        std::chrono::ceil<std::chrono::milliseconds>(saver.next_deferred - now_of(ctx));
    delay = std::max(delay, spaced);
  }
  run_after(ctx, delay, [ctx] {
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(ctx.state->saver.mutex);
      ctx.state->saver.deferred_due = false;
      ticket = ctx.state->saver.asked;
    }
    serve(ctx, ticket);
  });
}

JobGeneration reset_state_and_file(const CommandContext& ctx) {
  std::optional<std::uint64_t> studio_id;
  std::uint64_t seq = 0;
  JobGeneration generation = 0;
  {
    auto d = ctx.state->downloads.lock();
    studio_id = d->studio_id;
    generation = reset_download_state(*ctx.state, d);
    seq = ++d->saves.snapshot_seq;
  }
  const fs::path path = state_file_path(home_folder_of(ctx), studio_id);
  {
    // Every save asked for until now is void: one under way drops its
    // picture, and a coalesced one still to come writes nothing.
    StateSaver& saver = ctx.state->saver;
    std::lock_guard lock(saver.mutex);
    saver.voided = saver.asked;
    saver.served = std::max(saver.served, saver.asked);
    std::uint64_t& last = saver.last_seq[path.string()];
    last = std::max(last, seq);
    std::error_code ec;
    fs::remove(path, ec);
    saver.changed.notify_all();
  }
  release_free_memory();
  return generation;
}

void prune_completed_paths(const CommandContext& ctx) {
  std::vector<std::string> paths;
  {
    auto d = ctx.state->downloads.lock();
    paths.assign(d->completed_paths.begin(), d->completed_paths.end());
  }
  std::vector<std::string> gone;
  for (const std::string& p : paths)
    if (!something_exists_at(p)) gone.push_back(p);
  if (gone.empty()) return;
  bool dropped = false;
  {
    auto d = ctx.state->downloads.lock();
    for (const std::string& p : gone) dropped |= d->completed_paths.erase(p) > 0;
  }
  if (dropped) save_state(ctx);
}

void run_periodic_save(const CommandContext& ctx) {
  {
    auto d = ctx.state->downloads.lock();
    if (d->saves.periodic_running) return;
    d->saves.periodic_running = true;
  }
  run_after(ctx, kPeriodicSaveInterval, [ctx] { periodic_tick(ctx); });
}

}  // namespace vorlen::download
