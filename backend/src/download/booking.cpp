#include "download/booking.h"

#include "download/paths.h"
#include "download/queue.h"

namespace vorlen::download {

std::string item_target(const DownloadItem& item) { return join_path(item.path, item.filename); }

bool is_current_job(const download::Books& books, JobGeneration generation) {
  return books.generation == generation;
}

RunSignal run_signal(AppState& state, JobGeneration generation) {
  download::Engine& engine = download::engine_of(state);
  auto d = state.downloads.lock();
  if (!is_current_job(engine.books(d), generation) || d->cancelled) return RunSignal::cancel;
  if (d->paused) return RunSignal::pause;
  return RunSignal::run;
}

bool book_completed(AppState& state, const DownloadItem& item, JobGeneration generation,
                    std::uint64_t length) {
  download::Engine& engine = download::engine_of(state);
  auto d = state.downloads.lock();
  if (!is_current_job(engine.books(d), generation)) return false;
  retain_other_ids(d->active, item.id);
  if (d->completed_paths.insert(item_target(item)).second) d->completed_bytes += length;
  return true;
}

bool requeue_front(AppState& state, DownloadItem item, JobGeneration generation) {
  download::Engine& engine = download::engine_of(state);
  auto d = state.downloads.lock();
  if (!is_current_job(engine.books(d), generation)) return false;
  retain_other_ids(d->active, item.id);
  d->queue.push_front(std::move(item));
  return true;
}

bool book_failed(AppState& state, DownloadItem item, JobGeneration generation) {
  download::Engine& engine = download::engine_of(state);
  auto d = state.downloads.lock();
  if (!is_current_job(engine.books(d), generation)) return false;
  retain_other_ids(d->active, item.id);
  d->failed.push_back(std::move(item));
  return true;
}

void release_active(AppState& state, const std::string& id, JobGeneration generation) {
  download::Engine& engine = download::engine_of(state);
  auto d = state.downloads.lock();
  if (is_current_job(engine.books(d), generation)) retain_other_ids(d->active, id);
}

}  // namespace vorlen::download
