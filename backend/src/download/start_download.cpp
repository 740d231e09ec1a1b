#include "download/start_download.h"

#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "catalog/catalog_service.h"
#include "catalog/planner.h"
#include "download/download_task.h"
#include "download/paths.h"
#include "download/queue.h"
#include "download/queue_commands.h"
#include "download/state_store.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

struct PlannedFile {
  DownloadItem item;
  std::string target;  // "{path}/{filename}"
  bool present = false;
};

bool something_at(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

DownloadItem new_item(const CatalogItem& planned, const std::string& batch_id,
                      std::string target_folder) {
  DownloadItem item;
  item.id = batch_id + "-" + planned.id;
  item.catalog_id = planned.id;
  item.batch_id = batch_id;
  item.key = planned.key;
  item.url = planned.url;
  item.filename = planned.filename;
  item.path = std::move(target_folder);
  item.size = planned.size;
  item.downloaded = 0;
  item.status = "queued";
  item.retries = 0;
  item.max_retries = kDefaultMaxRetries;
  return item;
}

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
  const std::vector<CatalogItem> plan =
      build_catalog_items(*catalog, options.value_or(DownloadOptions{}), *ctx.app.settings);

  const std::string batch_id = std::to_string(unix_time_ms());
  const std::optional<fs::path> home = ctx.app.home_folder ? ctx.app.home_folder() : std::nullopt;
  const bool wants_home = download_path == "~" || download_path.rfind("~/", 0) == 0;
  if (wants_home && !home) return reply_error("The home folder could not be determined");
  const std::string folder = expand_tilde(download_path, home);
  if (folder.empty()) return reply_error("No download folder given");

  // The file-system queries run before the lock is taken, so status polls
  // and running downloads go on meanwhile.
  std::vector<PlannedFile> files;
  files.reserve(plan.size());
  for (const CatalogItem& planned : plan) {
    std::optional<std::string> target_folder =
        target_folder_below(folder, planned.path, planned.filename);
    if (!target_folder) continue;  // would leave the download folder
    PlannedFile file{new_item(planned, batch_id, std::move(*target_folder)), {}, false};
    file.target = item_target(file.item);
    file.present = something_at(file.target);
    files.push_back(std::move(file));
  }

  std::uint64_t count = 0;
  std::uint64_t skipped = 0;
  {
    auto d = ctx.state->downloads.lock();
    d->paused = false;
    d->cancelled = false;
    d->studio_id = studio_id;
    d->download_path = folder;
    // Two tasks must never write one file: a target already waiting or
    // being downloaded is not queued again.
    std::unordered_set<std::string> taken;
    taken.reserve(d->queue.size() + d->running.size() + files.size());
    for (const DownloadItem& queued : d->queue) taken.insert(item_target(queued));
    for (const auto& [ticket, running] : d->running) taken.insert(running.target);
    for (PlannedFile& file : files) {
      if (file.present) {
        d->completed_paths.insert(std::move(file.target));
        ++skipped;
      } else if (taken.insert(std::move(file.target)).second) {
        d->total_bytes += file.item.size;
        d->queue.push_back(std::move(file.item));
        ++count;
      }
    }
  }

  save_state(ctx);
  run_periodic_save(ctx);
  start_scheduler(ctx);
  return reply_ordered({{"batchId", batch_id}, {"count", count}, {"skipped", skipped}});
}

}  // namespace vorlen
