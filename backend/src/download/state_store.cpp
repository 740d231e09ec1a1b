#include "download/state_store.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "download/download_task.h"
#include "download/queue.h"
#include "download/state_file.h"

namespace vorlen {
namespace fs = std::filesystem;
namespace {

struct Snapshot {
  DownloadState state;
  std::uint64_t seq = 0;
};

// A numbered copy of the saved fields; the caller holds the download lock.
// Items that tasks of the live job hold lead the queue as "queued", so a
// restart resumes them from their partial files.
Snapshot take_snapshot(DownloadManagerState& d) {
  Snapshot s;
  DownloadState& out = s.state;
  for (const auto& [ticket, running] : d.running) {
    if (running.generation != d.generation) continue;
    if (std::find(d.active.begin(), d.active.end(), running.item.id) == d.active.end()) continue;
    DownloadItem item = running.item;
    item.status = "queued";
    out.queue.push_back(std::move(item));
  }
  out.queue.insert(out.queue.end(), d.queue.begin(), d.queue.end());
  out.active = d.active;
  out.failed = d.failed;
  out.bytes_downloaded = d.bytes_downloaded;
  out.completed_bytes = d.completed_bytes;
  out.total_bytes = d.total_bytes;
  out.timestamp = unix_time_ms();
  out.completed_paths = d.completed_paths;
  out.studio_id = d.studio_id;
  out.download_path = d.download_path;
  s.seq = ++d.snapshot_seq;
  return s;
}

std::optional<fs::path> home_of(const CommandContext& ctx) {
  return ctx.app.home_folder ? ctx.app.home_folder() : std::nullopt;
}

// One writer at a time; a picture older than the file's last one is dropped.
void write_snapshot(const CommandContext& ctx, const Snapshot& snapshot) {
  const std::optional<fs::path> home = home_of(ctx);
  const fs::path path = state_file_path(home, snapshot.state.studio_id);
  const std::string text = write_download_state(snapshot.state);
  auto ledger = ctx.state->state_files.lock();
  std::uint64_t& last = ledger->last_seq[path.string()];
  if (snapshot.seq <= last) return;
  std::error_code ec;
  const fs::path folder = state_folder(home);
  if (!fs::is_directory(folder, ec)) fs::create_directories(folder, ec);
  if (files::write_file_atomically(path, text)) last = snapshot.seq;
}

void delete_state_file(const CommandContext& ctx, std::optional<std::uint64_t> studio_id,
                       std::uint64_t seq) {
  const fs::path path = state_file_path(home_of(ctx), studio_id);
  auto ledger = ctx.state->state_files.lock();
  std::uint64_t& last = ledger->last_seq[path.string()];
  last = std::max(last, seq);
  std::error_code ec;
  fs::remove(path, ec);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

void periodic_tick(const CommandContext& ctx) {
  {
    auto d = ctx.state->downloads.lock();
    if (d->queue.empty() && d->active.empty()) {
      d->periodic_save_running = false;
      return;
    }
  }
  save_state(ctx);
  run_after(ctx, kPeriodicSaveInterval, [ctx] { periodic_tick(ctx); });
}

}  // namespace

std::uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void save_state(const CommandContext& ctx) {
  Snapshot snapshot = take_snapshot(*ctx.state->downloads.lock());
  write_snapshot(ctx, snapshot);
}

void request_save(const CommandContext& ctx) {
  {
    auto d = ctx.state->downloads.lock();
    if (d->save_due) return;
    d->save_due = true;
  }
  run_after(ctx, kSaveCoalescing, [ctx] {
    ctx.state->downloads.lock()->save_due = false;
    save_state(ctx);
  });
}

void reset_download_state(DownloadManagerState& d) {
  d.queue.clear();
  d.active.clear();
  d.failed.clear();
  d.completed_paths.clear();
  d.bytes_downloaded = 0;
  d.completed_bytes = 0;
  d.total_bytes = 0;
  d.paused = false;
  d.cancelled = false;
  ++d.generation;
}

void reset_state_and_file(const CommandContext& ctx) {
  std::optional<std::uint64_t> studio_id;
  std::uint64_t seq = 0;
  {
    auto d = ctx.state->downloads.lock();
    studio_id = d->studio_id;
    reset_download_state(*d);
    seq = ++d->snapshot_seq;
  }
  delete_state_file(ctx, studio_id, seq);
}

void prune_completed_paths(const CommandContext& ctx) {
  std::vector<std::string> paths;
  {
    auto d = ctx.state->downloads.lock();
    paths.assign(d->completed_paths.begin(), d->completed_paths.end());
  }
  std::vector<std::string> gone;
  for (const std::string& p : paths)
    if (!path_exists(p)) gone.push_back(p);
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
    if (d->periodic_save_running) return;
    d->periodic_save_running = true;
  }
  run_after(ctx, kPeriodicSaveInterval, [ctx] { periodic_tick(ctx); });
}

void switch_to_studio(const CommandContext& ctx, std::uint64_t studio_id) {
  std::optional<Snapshot> leaving;
  {
    auto d = ctx.state->downloads.lock();
    if (d->studio_id) leaving = take_snapshot(*d);
    reset_download_state(*d);
    d->studio_id = studio_id;
  }
  if (leaving) write_snapshot(ctx, *leaving);
  load_studio_state(ctx.state->downloads, home_of(ctx), studio_id);
  prune_completed_paths(ctx);
}

}  // namespace vorlen
