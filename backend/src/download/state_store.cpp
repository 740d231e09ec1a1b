#include "download/state_store.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "base/files.h"
#include "download/booking.h"
#include "download/engine.h"
#include "download/paths.h"
#include "download/queue.h"
#include "download/state_file.h"
#include "state/home_folder.h"

namespace vorlen {
namespace fs = std::filesystem;
namespace {

using SteadyClock = std::chrono::steady_clock;

// Items copied in one hold of the download lock while a save takes the
// queue in steps: a hold stays well under a millisecond.
constexpr std::size_t kItemsPerStep = 1024;
// A coalesced save starts no sooner than this many times the last save's
// duration after that save ended, so saving takes at most a fifth of a
// thread however long the queue.
constexpr int kSaveSpacing = 4;

// The saved texts of consecutive items, in order.
class ItemTexts {
 public:
  void reserve(std::size_t items, std::size_t bytes) {
    ends_.reserve(items);
    text_.reserve(bytes);
  }
  [[nodiscard]] std::size_t bytes() const { return text_.size(); }
  void add(const DownloadItem& item) {
    append_saved_item(text_, item);
    ends_.push_back(text_.size());
  }
  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] std::string_view at(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// A piece of the queue's tail, copied in a hold of its own.
struct TailStep {
  ItemTexts items;
  std::uint64_t taken_then = 0;  // queue_taken at the copy
  std::size_t ahead = 0;         // items ahead of it in the queue then
};

// The saved fields of one moment, held only until they are written. The
// queue is kept as its items' texts, the completed paths one after another.
struct Snapshot {
  std::uint64_t seq = 0;
  DownloadState rest;          // every saved field but the queue and the paths
  ItemTexts head;              // running items, then the queue up to the tail
  std::vector<TailStep> tail;  // from the end of the queue towards its head
  std::string paths;
  std::vector<std::size_t> path_ends;
  bool idle = false;  // nothing queued or active: the job has ended
};

SteadyClock::time_point now_of(const CommandContext& ctx) {
  return download::engine_of(*ctx.state).now();
}

// Runs `fn` on the runtime once `delay` has passed (download/clock.h).
void run_after(const CommandContext& ctx, std::chrono::milliseconds delay,
               std::function<void()> fn) {
  download::engine_of(*ctx.state).clock().run_after(delay, *ctx.app.runtime, std::move(fn));
}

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
void finish_snapshot(DownloadManagerState& d, download::Books& books, Snapshot& s,
                     std::size_t queue_items) {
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

// A picture of one moment, in one hold (the caller holds the download lock).
Snapshot snapshot_whole(DownloadManagerState& d, download::Books& books) {
  Snapshot s;
  finish_snapshot(d, books, s, d.queue.size());
  return s;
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

// A picture of one moment without holding the lock for the whole queue: the
// tail is copied in steps, from the end; the head, the running items and
// everything else in a last hold. A step stays valid while fewer items have
// left the queue since its copy than stood ahead of it (DownloadQueue counts
// them), and while nothing joined the tail; one that is not is copied again
// in the last hold.
Snapshot snapshot_in_steps(const CommandContext& ctx) {
  Snapshot s;
  std::size_t copied = 0;
  std::string tail_id;
  download::Engine& engine = download::engine_of(*ctx.state);
  for (bool steps = true, done = false; !done;) {
    {
      auto d = ctx.state->downloads.lock();
      download::Books& books = engine.books(d);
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

// A save that did not reach the disk leaves the last good file in place;
// the next save tries again. The user learns why from standard error.
void report_unsaved(const Error& error) {
  std::fprintf(stderr, "state file not saved: %s\n", error.message.c_str());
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
    SteadyClock::time_point start;
    bool idle = false;
    as_the_writer(saver, lock, [&] {
      start = now_of(ctx);
      Snapshot snapshot = snapshot_in_steps(ctx);
      idle = snapshot.idle;
      write_snapshot(ctx, std::move(snapshot), upto);
    });
    const SteadyClock::time_point end = now_of(ctx);
    saver.served = std::max(saver.served, upto);
    saver.next_deferred = end + kSaveSpacing * (end - start);
    if (idle) {
      // The job has ended: hand back what its saves and transfers left free.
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

std::uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void save_soon(const CommandContext& ctx) {
  run_after(ctx, std::chrono::milliseconds(0), [ctx] { save_state(ctx); });
}

#ifdef VORLEN_TEST_BUILD
void on_save_step(AppState& state, std::function<void(bool last)> fn) {
  std::lock_guard lock(state.saver.mutex);
  state.saver.on_step = std::move(fn);
}
#endif

void save_state(const CommandContext& ctx) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(ctx.state->saver.mutex);
    ticket = ++ctx.state->saver.asked;
  }
  serve(ctx, ticket);
}

bool close_down(const CommandContext& ctx, std::chrono::milliseconds bound) {
  bool to_save = false;
  {
    std::lock_guard lock(ctx.state->saver.mutex);
    to_save = ctx.state->saver.asked > ctx.state->saver.served;
  }
  if (!to_save) to_save = !ctx.state->downloads.lock()->active.empty();
  // On a thread of its own, so that a stuck disk cannot keep the program
  // from ending. The save comes first: a stopped engine has let go of the
  // items that ran, and a save after it would leave them out.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  try {
    std::thread([ctx, to_save, finished] {
      try {
        if (to_save) save_state(ctx);
        download::stop_engine(*ctx.state);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "closing: %s\n", e.what());
      }
      finished->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return done.wait_for(bound) == std::future_status::ready;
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

void reset_download_state(AppState& state, download::DownloadsGuard& d) {
  end_current_job(state, d);
  d->failed.clear();
  d->completed_paths.clear();
  d->bytes_downloaded = 0;
  d->completed_bytes = 0;
  d->total_bytes = 0;
  d->paused = false;
  d->cancelled = false;
  download::books_of(state, d).dropped_files.clear();
}

void reset_state_and_file(const CommandContext& ctx) {
  std::optional<std::uint64_t> studio_id;
  std::uint64_t seq = 0;
  {
    auto d = ctx.state->downloads.lock();
    studio_id = d->studio_id;
    reset_download_state(*ctx.state, d);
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

void switch_to_studio(const CommandContext& ctx, std::uint64_t studio_id) {
  // The studio's file is read and parsed first, while the state being left
  // stays live whole: a save, a status or a kill meanwhile sees that state,
  // never one half switched. The switch itself is one hold of the lock.
  const std::optional<fs::path> home = home_folder_of(ctx);
  std::optional<DownloadState> saved = read_state_file(home, state_file_path(home, studio_id));
  std::optional<Snapshot> leaving;
  {
    download::Engine& engine = download::engine_of(*ctx.state);
    auto d = ctx.state->downloads.lock();
    if (d->studio_id == studio_id) return;  // another switch got there first
    download::Books& books = engine.books(d);
    if (d->studio_id) leaving = snapshot_whole(*d, books);
    reset_download_state(*ctx.state, d);
    if (saved) restore_download_state(*d, std::move(*saved));
    // The studio of the file's name stays live whatever id the file holds,
    // so later saves go back to that file.
    d->studio_id = studio_id;
  }
  if (leaving) {
    StateSaver& saver = ctx.state->saver;
    std::unique_lock lock(saver.mutex);
    as_the_writer(saver, lock, [&] { write_snapshot(ctx, std::move(*leaving), std::nullopt); });
  }
  prune_completed_paths(ctx);
}

}  // namespace vorlen
