#include "download/start_download.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "auth/session.h"
#include "catalog/catalog_service.h"
#include "catalog/planner.h"
#include "download/clock.h"
#include "download/engine.h"
#include "download/paths.h"
#include "download/queue.h"
#include "download/state_store.h"
#include "state/home_folder.h"

namespace vorlen::download {
namespace {

namespace fs = std::filesystem;

// What the file-system check found out about one file of the plan.
struct CheckedFile {
  std::size_t index = 0;  // in the plan
  std::string folder;     // the item's path: "{download folder}/{planned path}"
  std::string target;     // "{folder}/{filename}", as item_target gives it
  bool present = false;
};

DownloadItem new_item(CatalogItem&& planned, const std::string& batch_id, std::string target_folder,
                      const std::string& download_folder) {
  DownloadItem item;
  item.id = batch_id + "-" + planned.id;
  item.catalog_id = std::move(planned.id);
  item.batch_id = batch_id;
  item.key = std::move(planned.key);
  item.url = std::move(planned.url);
  item.filename = std::move(planned.filename);
  item.path = std::move(target_folder);
  item.size = planned.size;
  item.downloaded = 0;
  item.status = ItemStatus::queued;
  item.retries = 0;
  item.max_retries = kDefaultMaxRetries;
  item.download_folder = download_folder;
  return item;
}

// Asks the file system which targets of the plan exist. A large catalog
// means one query per file, so the plan is cut into slices that threads of
// their own work through. Each thread fills its own list: fresh memory is
// costly to touch the first time, so it is touched once, by the threads in
// parallel, and the lists hold only what the queue items are not made of.
// The slices come back in plan order.
std::vector<std::vector<CheckedFile>> check_files(const std::vector<CatalogItem>& plan,
                                                  const std::string& folder) {
  constexpr std::size_t kPerThread = 2048;
  const std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>(std::thread::hardware_concurrency(), plan.size() / kPerThread), 1, 8);
  const std::size_t step = (plan.size() + threads - 1) / threads;
  std::vector<std::vector<CheckedFile>> slices(threads);
  auto work = [&](std::size_t slice) {
    const std::size_t from = std::min(plan.size(), slice * step);
    const std::size_t to = std::min(plan.size(), from + step);
    std::vector<CheckedFile>& out = slices[slice];
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      const CatalogItem& planned = plan[i];
      std::optional<std::string> target_folder =
          target_folder_below(folder, planned.path, planned.filename);
      if (!target_folder) continue;  // would leave the download folder
      CheckedFile& file = out.emplace_back();
      file.index = i;
      file.target = join_path(*target_folder, planned.filename);
      file.folder = std::move(*target_folder);
      file.present = something_exists_at(file.target);
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
  }  // the pool joins here
  return slices;
}

// What a start is done with once the items are queued.
struct Leftovers {
  CatalogResponse catalog;
  std::vector<CatalogItem> plan;
  std::vector<std::vector<CheckedFile>> slices;
  std::unordered_set<std::string_view> planned_targets;  // views into `slices`
  std::deque<DownloadItem> fresh;
  std::unordered_set<std::string> taken;
};

}  // namespace

CommandResult start_download(const CommandContext& ctx, std::uint64_t studio_id,
                             const std::string& download_path,
                             const std::optional<DownloadOptions>& options) {
  std::optional<std::string> session = catalog_session_id(*ctx.state);
  if (!session) return reply_error("Not authenticated");
  if (!may_use_studio(*ctx.state, studio_id))
    return reply_error("Administrator mode is required to download another studio");

  auto catalog = fetch_catalog(*ctx.app.http, *session, studio_id);
  if (!catalog) return reply_error(std::move(catalog.error()));
  std::vector<CatalogItem> plan =
      build_catalog_items(*catalog, options.value_or(DownloadOptions{}), *ctx.app.settings);

  const std::string batch_id = std::to_string(unix_time_ms());
  const std::optional<fs::path> home = home_folder_of(ctx);
  const bool wants_home = download_path == "~" || download_path.rfind("~/", 0) == 0;
  if (wants_home && !home) return reply_error("The home folder could not be determined");
  const std::string folder = expand_tilde(download_path, home);
  if (folder.empty()) return reply_error("No download folder given");

  // The file-system queries and the sorting out run before the lock is
  // taken, so status polls and running downloads go on meanwhile; the lock
  // is held only to check against what already waits or runs and to move
  // the new items in.
  std::vector<std::vector<CheckedFile>> slices = check_files(plan, folder);
  std::vector<std::string> present;
  // The new items in queue order, with their targets (which stay in `slices`).
  std::deque<DownloadItem> fresh;
  std::vector<const std::string*> fresh_targets;
  std::uint64_t fresh_bytes = 0;
  std::unordered_set<std::string_view> planned_targets;
  planned_targets.reserve(plan.size());
  fresh_targets.reserve(plan.size());
  for (std::vector<CheckedFile>& slice : slices) {
    for (CheckedFile& file : slice) {
      if (file.present) {
        present.push_back(std::move(file.target));
      } else if (planned_targets.insert(file.target).second) {
        fresh_bytes += plan[file.index].size;
        fresh_targets.push_back(&file.target);
        fresh.push_back(
            new_item(std::move(plan[file.index]), batch_id, std::move(file.folder), folder));
      }
    }
  }

  std::uint64_t count = 0;
  const std::uint64_t skipped = present.size();
  std::unordered_set<std::string> taken;  // freed after the lock is let go
  {
    auto d = ctx.state->downloads.lock();
    Books& books = books_of(*ctx.state, d);
    books.dropped_files.clear();  // a new job plans and resumes them anew
    d->paused = false;
    d->cancelled = false;
    d->studio_id = studio_id;
    d->download_path = folder;
    taken = targets_in_use(*ctx.state, d);
    d->completed_paths.reserve(d->completed_paths.size() + present.size());
    for (std::string& path : present) d->completed_paths.insert(std::move(path));
    if (taken.empty()) {
      // Nothing waits or runs, so the queue is empty: the new items become
      // the queue whole, and the old (empty) one is freed after the lock.
      count = fresh.size();
      d->total_bytes += fresh_bytes;
      d->queue.append(fresh);
    } else {
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (taken.contains(*fresh_targets[i])) continue;
        d->total_bytes += fresh[i].size;
        d->queue.push_back(std::move(fresh[i]));
        ++count;
      }
    }
  }

  // The state file is written right after the reply, off this thread: a
  // large job makes a file of many megabytes.
  save_soon(ctx);
  run_periodic_save(ctx);
  start_scheduler(ctx);
  // The catalog, the plan and the lists made from them hold a few names per
  // file: a large job's reply does not wait until they are freed.
  auto leftovers = std::make_shared<Leftovers>(
      Leftovers{std::move(*catalog), std::move(plan), std::move(slices), std::move(planned_targets),
                std::move(fresh), std::move(taken)});
  try {
    ctx.app.runtime->spawn([held = std::move(leftovers)]() mutable { held.reset(); });
  } catch (...) {
    // Freed here after all.
  }
  return reply_ordered({{"batchId", batch_id}, {"count", count}, {"skipped", skipped}});
}

}  // namespace vorlen::download
