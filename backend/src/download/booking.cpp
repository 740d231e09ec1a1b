/*
 * Every booking runs through in_live_job, which checks the job's generation, takes the id out of
 * `active` and runs the caller's step in one hold of the download lock. Other holders of the lock
 * therefore never see an item half moved. The steps passed in run with that lock already held.
 */
#include "download/booking.h"

#include "download/paths.h"
#include "download/queue.h"

namespace vorlen::download {
namespace {

// In one hold of the download lock, when `generation` is the live job: the
// item `id` leaves `active` and `then` books the rest. Nothing otherwise.
template <class Then>
bool in_live_job(AppState& state, JobGeneration generation, const std::string& id, Then&& then) {
  Engine& engine = engine_of(state);
  auto d = state.downloads.lock();
  // The books are read through the guard `d`, so the generation cannot change between this check
  // and the booking.
  if (!is_current_job(engine.books(d), generation)) return false;
  retain_other_ids(d->active, id);
  then(*d);
  return true;
}

}  // namespace

bool is_current_job(const Books& books, JobGeneration generation) {
  return books.generation == generation;
}

Halt halt_of(AppState& state, JobGeneration generation) {
  Engine& engine = engine_of(state);
  auto d = state.downloads.lock();
  // Staleness counts first, since the flags then belong to another job; cancel wins over pause.
  if (!is_current_job(engine.books(d), generation) || d->cancelled) return Halt::cancel;
  if (d->paused) return Halt::pause;
  return Halt::none;
}

bool book_completed(AppState& state, const DownloadItem& item, JobGeneration generation,
                    std::uint64_t length) {
  return in_live_job(state, generation, item.id, [&](DownloadManagerState& d) {
    // Booking 500 bytes twice for one target adds 500, not 1000, yet both calls return true.
    if (d.completed_paths.insert(item_target(item)).second) d.completed_bytes += length;
  });
}

bool requeue_front(AppState& state, DownloadItem item, JobGeneration generation) {
  // Copied, so that the reference in_live_job holds does not point into the item being moved.
  const std::string id = item.id;
  return in_live_job(state, generation, id,
                     [&](DownloadManagerState& d) { d.queue.push_front(std::move(item)); });
}

bool book_failed(AppState& state, DownloadItem item, JobGeneration generation) {
  const std::string id = item.id;
  return in_live_job(state, generation, id,
                     [&](DownloadManagerState& d) { d.failed.push_back(std::move(item)); });
}

void release_active(AppState& state, const std::string& id, JobGeneration generation) {
  (void)in_live_job(state, generation, id, [](DownloadManagerState&) {});
}

}  // namespace vorlen::download
