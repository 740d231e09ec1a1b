#include "download/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/files.h"
#include "download/clock.h"
#include "download/engine.h"
#include "download/state_file.h"
#include "state/home_folder.h"

namespace vorlen::download {
namespace fs = std::filesystem;
namespace {

// Items copied in one hold of the download lock while a save takes the
// queue in steps: a hold stays well under a millisecond.
constexpr std::size_t kItemsPerStep = 1024;

// A save has ended one hold of the download lock in which it copies the state.
void save_step([[maybe_unused]] AppState& state, [[maybe_unused]] bool last) {
#ifdef VORLEN_TEST_BUILD
  std::function<void(bool)> look;
  {
    std::lock_guard lock(state.saver.mutex);
    look = state.saver.on_step;
  }
  if (look) look(last);
#endif
}

// The final hold: everything but the tail steps already copied. Items that
// runs of the live job hold lead the queue as "queued", so a restart
// resumes them from their partial files.
void finish_snapshot(DownloadManagerState& d, Books& books, Snapshot& s, std::size_t queue_items) {
  for (const auto& [ticket, running] : books.running) {
    if (running.generation != books.generation) continue;
    if (std::find(d.active.begin(), d.active.end(), running.item.id) == d.active.end()) continue;
    DownloadItem item = running.item;
    item.status = ItemStatus::queued;
    s.head.add(item);
  }
  for (std::size_t i = 0; i < queue_items; ++i) s.head.add(d.queue[i]);
  copy_saved_fields(d, s.rest);
  s.rest.timestamp = unix_time_ms();
  s.path_ends.reserve(d.completed_paths.size());
  for (const std::string& path : d.completed_paths) {
    s.paths += path;
    s.path_ends.push_back(s.paths.size());
  }
  s.idle = d.queue.empty() && d.active.empty();
  if (s.idle) d.queue.shrink_to_fit();
  s.seq = ++d.saves.snapshot_seq;
}

// Copies the last kItemsPerStep of the first `left` items of the queue.
void copy_tail_step(const DownloadManagerState& d, Snapshot& s, std::size_t left) {
  TailStep step;
  step.items.reserve(kItemsPerStep,
                     s.tail.empty() ? kItemsPerStep * 512 : s.tail.back().items.bytes() * 9 / 8);
  step.taken_then = d.queue.taken();
  step.ahead = left - kItemsPerStep;
  for (std::size_t i = step.ahead; i < left; ++i) step.items.add(d.queue[i]);
  s.tail.push_back(std::move(step));
}

// A save that did not reach the disk leaves the last good file in place;
// the next save tries again. The user learns why from standard error.
void report_unsaved(const Error& error) {
  std::fprintf(stderr, "state file not saved: %s\n", error.message.c_str());
}

}  // namespace

// A picture of one moment, in one hold (the caller holds the download lock).
Snapshot snapshot_whole(DownloadManagerState& d, Books& books) {
  Snapshot s;
  finish_snapshot(d, books, s, d.queue.size());
  return s;
}

// A picture of one moment without holding the lock for the whole queue
// (the rule for a step's validity: snapshot.h).
Snapshot snapshot_in_steps(const CommandContext& ctx) {
  Snapshot s;
  std::size_t copied = 0;
  std::string tail_id;
  Engine& engine = engine_of(*ctx.state);
  for (bool steps = true, done = false; !done;) {
    {
      auto d = ctx.state->downloads.lock();
      Books& books = engine.books(d);
      if (!s.tail.empty() && (d->queue.empty() || d->queue.back().id != tail_id)) {
        s.tail.clear();
        steps = false;
      }
      auto stale = std::find_if(s.tail.begin(), s.tail.end(), [&](const TailStep& step) {
        return d->queue.taken() - step.taken_then > step.ahead;
      });
      if (stale != s.tail.end()) {
        s.tail.erase(stale, s.tail.end());
        steps = false;
      }
      copied = 0;
      for (const TailStep& step : s.tail) copied += step.items.size();
      const std::size_t size = d->queue.size();
      if (copied > size) {  // cannot be while the steps are valid; be safe
        s.tail.clear();
        copied = 0;
        steps = false;
      }
      const std::size_t left = size - copied;
      if (!steps || left <= 2 * kItemsPerStep) {
        finish_snapshot(*d, books, s, left);
        done = true;
      } else {
        copy_tail_step(*d, s, left);
        if (s.tail.size() == 1) tail_id = d->queue.back().id;
      }
    }
    save_step(*ctx.state, done);
  }
  return s;
}

// Writes the picture to a temporary file and renames it over the state file,
// unless a newer picture or a deletion reached that file meanwhile, or
// (`upto`) every request it serves came before a reset.
void write_snapshot(const CommandContext& ctx, Snapshot snapshot,
                    std::optional<std::uint64_t> upto) {
  const std::optional<fs::path> home = home_folder_of(ctx);
  const fs::path path = state_file_path(home, snapshot.rest.studio_id);
  std::error_code ec;
  const fs::path folder = state_folder(home);
  if (!fs::is_directory(folder, ec)) fs::create_directories(folder, ec);
  auto file = files::AtomicFile::create(path);
  if (!file) return report_unsaved(file.error());

  std::vector<std::string_view> items;
  std::size_t count = snapshot.head.size();
  for (const TailStep& step : snapshot.tail) count += step.items.size();
  items.reserve(count);
  for (std::size_t i = 0; i < snapshot.head.size(); ++i) items.push_back(snapshot.head.at(i));
  for (auto step = snapshot.tail.rbegin(); step != snapshot.tail.rend(); ++step)
    for (std::size_t i = 0; i < step->items.size(); ++i) items.push_back(step->items.at(i));
  std::vector<std::string_view> paths;
  paths.reserve(snapshot.path_ends.size());
  std::size_t from = 0;
  for (std::size_t end : snapshot.path_ends) {
    paths.emplace_back(std::string_view(snapshot.paths).substr(from, end - from));
    from = end;
  }
  Result<void> written;
  write_download_state(snapshot.rest, items, paths, [&](std::string_view piece) {
    written = file->append(piece);
    return written.has_value();
  });
  if (written) written = file->flush();
  if (!written) return report_unsaved(written.error());

  {
    StateSaver& saver = ctx.state->saver;
    std::lock_guard lock(saver.mutex);
    std::uint64_t& last = saver.last_seq[path.string()];
    if (snapshot.seq <= last || (upto && *upto <= saver.voided)) return;
    if (auto replaced = file->replace(); !replaced) return report_unsaved(replaced.error());
    last = snapshot.seq;
  }
  file->sync_folder();
}

#ifdef VORLEN_TEST_BUILD
void on_save_step(AppState& state, std::function<void(bool last)> fn) {
  std::lock_guard lock(state.saver.mutex);
  state.saver.on_step = std::move(fn);
}
#endif

}  // namespace vorlen::download
