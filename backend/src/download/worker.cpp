#include "download/worker.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "catalog/download_url.h"
#include "download/paths.h"
#include "download/queue.h"
#include "download/state_store.h"
#include "records/record_io.h"
#include "records/status_records.h"

namespace vorlen {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kRetryStep{2000};

void emit(const CommandContext& ctx, const char* event, const nlohmann::json& payload) {
  if (!ctx.app.shell) return;
  try {
    ctx.app.shell->emit(event, records::dump_compact(payload));
  } catch (...) {
    // A page that cannot be told changes nothing of the download.
  }
}

// Renames `file` to "<file>.__moved", or "<file>.__moved-N" when taken; never
// replaces anything.
void move_aside(const fs::path& file) {
  for (int n = 1; n < 100; ++n) {
    fs::path moved = file;
    moved += n == 1 ? std::string(".__moved") : ".__moved-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EEXIST) return;
  }
}

std::optional<std::filesystem::path> home_of(const CommandContext& ctx) {
  return ctx.app.home_folder ? ctx.app.home_folder() : std::nullopt;
}

struct LinkLookup {
  std::optional<std::string> link;
  std::string error;
};

LinkLookup find_link(const CommandContext& ctx, const DownloadItem& item) {
  if (item.key) {
    std::optional<std::string> session = ctx.state->auth.lock()->session_id;
    std::optional<std::uint64_t> studio = ctx.state->downloads.lock()->studio_id;
    if (!session) return {std::nullopt, "Not authenticated for URL fetch"};
    auto link = fetch_download_url(*ctx.app.http, *session, *item.key, studio);
    if (!link) return {std::nullopt, "URL fetch failed: " + link.error().message};
    return {std::move(*link), {}};
  }
  if (item.url) return {*item.url, {}};
  return {std::nullopt, "No URL or key available"};
}

}  // namespace

std::optional<std::string> make_item_folder(const fs::path& download_folder,
                                            const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) return std::nullopt;
  if (ec != std::errc::file_exists && ec != std::errc::not_a_directory) return ec.message();
  // Something that is not a folder stands in the way: move files aside,
  // from the top of the path down, but only below the download folder.
  fs::path prefix;
  for (const auto& part : folder) {
    prefix = prefix.empty() ? part : prefix / part;
    if (!lies_below(download_folder.string(), prefix.string())) continue;
    std::error_code query;
    if (fs::is_regular_file(fs::symlink_status(prefix, query)) && !query) move_aside(prefix);
  }
  std::error_code again;
  fs::create_directories(folder, again);
  if (again) return again.message();
  return std::nullopt;
}

void run_download_worker(const CommandContext& ctx, DownloadItem item, JobGeneration generation) {
  download_one(ctx, std::move(item), generation, download::system_clock());
}

void download_one(const CommandContext& ctx, DownloadItem item, JobGeneration generation,
                  download::TransferClock& clock) {
  AppState& state = *ctx.state;
  item.status = "downloading";
  auto failed = [&](const std::string& message) {
    handle_download_failure(ctx, std::move(item), message, generation);
  };

  // The target and its part file must lie below the download folder before
  // anything is created, written, moved or deleted.
  std::optional<std::string> folder_setting = state.downloads.lock()->download_path;
  const std::string download_folder =
      folder_setting ? expand_tilde(*folder_setting, home_of(ctx)) : std::string();
  const std::string target = item_target(item);
  if (download_folder.empty() || !lies_below(download_folder, target) ||
      !lies_below(download_folder, item.path)) {
    return failed("Failed to create directory: " + item.path +
                  " does not lie below the download folder");
  }
  if (auto error = make_item_folder(download_folder, item.path))
    return failed("Failed to create directory: " + *error);

  LinkLookup lookup = find_link(ctx, item);
  if (!lookup.link) return failed(lookup.error);

  download::FileCounters counters{item.size, item.downloaded};
  download::TransferHooks hooks;
  hooks.halt = [&] {
    switch (task_signal(state, generation)) {
      case TaskSignal::cancel:
        return download::Halt::cancel;
      case TaskSignal::pause:
        return download::Halt::pause;
      default:
        return download::Halt::none;
    }
  };
  hooks.bandwidth_limit = [&] { return state.downloads.lock()->bandwidth_limit; };
  hooks.size_learned = [&](std::uint64_t size) {
    auto d = state.downloads.lock();
    if (is_current_job(*d, generation)) d->total_bytes += size;
  };
  hooks.booked = [&](std::uint64_t n) {
    auto d = state.downloads.lock();
    if (is_current_job(*d, generation)) d->bytes_downloaded += n;
  };
  hooks.progress = [&](double speed) {
    DownloadProgressPayload payload;
    {
      auto d = state.downloads.lock();
      const std::uint64_t completed = d->completed_paths.size();
      const std::uint64_t all = d->queue.size() + completed + d->active.size() + d->failed.size();
      std::uint64_t overall = d->completed_bytes + counters.downloaded;
      if (d->total_bytes > 0 && overall > d->total_bytes) overall = d->total_bytes;
      payload.overall = OverallProgress{
          overall,
          all > 0 ? static_cast<double>(completed) / static_cast<double>(all) * 100.0 : 0.0,
          d->total_bytes};
    }
    payload.download = DownloadProgress{counters.downloaded, item.filename, item.id, counters.size};
    payload.speed = speed;
    emit(ctx, "download-progress", payload_value(payload));
  };

  auto result = download::run_transfer(*ctx.app.http, *lookup.link, target, counters, hooks, clock);
  item.size = counters.size;
  item.downloaded = counters.downloaded;

  switch (result.outcome) {
    case download::TransferOutcome::completed: {
      item.status = "completed";
      if (!book_completed(state, item, generation, result.length)) return;
      emit(ctx, "download-complete",
           payload_value(DownloadCompletePayload{item.filename, item.id}));
      request_save(ctx);
      start_scheduler(ctx);
      return;
    }
    case download::TransferOutcome::paused:
      item.status = "paused";
      (void)requeue_front(state, std::move(item), generation);
      return;
    case download::TransferOutcome::cancelled:
      release_active(state, item.id, generation);
      return;
    case download::TransferOutcome::failed:
      return failed(result.message);
  }
}

void handle_download_failure(const CommandContext& ctx, DownloadItem item,
                             const std::string& message, JobGeneration generation) {
  item.retries += 1;
  if (item.retries < item.max_retries) {
    item.status = "retrying";
    const auto delay = kRetryStep * item.retries;
    if (requeue_front(*ctx.state, std::move(item), generation))
      restart_queue_after_delay(ctx, delay);
    return;
  }
  item.status = "failed";
  item.error = message;
  DownloadErrorPayload payload{DownloadRef{item.filename, item.id}, message};
  if (!book_failed(*ctx.state, std::move(item), generation)) return;
  emit(ctx, "download-error", payload_value(payload));
  save_state(ctx);
  start_scheduler(ctx);
}

}  // namespace vorlen
