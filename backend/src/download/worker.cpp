/*
 * Carries one queued item through a single download attempt and books how it ended. The steps run
 * in order: check that the target lies below the planned folder, open that folder, find the link,
 * then run the transfer with hooks that read and update the shared queue state. Each change to the
 * queue is tied to the job generation, so an attempt whose job has been replaced leaves the newer
 * job's totals alone. A failure at any step takes the same path, which either puts the item back
 * with a growing wait or marks it failed.
 */
#include "download/worker.h"

#include "catalog/download_url.h"
#include "download/paths.h"
#include "download/queue.h"
#include "download/queue_status.h"
#include "download/state_store.h"
#include "records/record_io.h"
#include "records/status_records.h"
#include "state/home_folder.h"

namespace vorlen {
namespace fs = std::filesystem;

namespace {

// Multiplied by the number of failures so far: the first retry waits 2000 ms, the second 4000 ms.
constexpr std::chrono::milliseconds kRetryStep{2000};

// Does nothing without a shell. The payload is also serialised inside the try, so one that cannot
// be dumped is dropped like a failed send.
void emit(const CommandContext& ctx, const char* event, const nlohmann::json& payload) {
  if (!ctx.app.shell) return;
  try {
    ctx.app.shell->emit(event, records::dump_compact(payload));
  } catch (...) {
    // A page that cannot be told changes nothing of the download.
  }
}

// The folder the item was planned under; an item saved before items kept
// theirs falls back on the folder setting of the moment.
std::string planned_download_folder(const CommandContext& ctx, const DownloadItem& item) {
  if (item.download_folder) return *item.download_folder;
  std::optional<std::string> setting = ctx.state->downloads.lock()->download_path;
  // With neither a planned folder nor a setting the result is empty, which download_one turns into
  // a failure before it touches the disk.
  return setting ? expand_tilde(*setting, home_folder_of(ctx)) : std::string();
}

// Either `link` is set, or `error` holds the text for the failure path.
struct LinkLookup {
  std::optional<std::string> link;
  std::string error;
};

LinkLookup find_link(const CommandContext& ctx, const DownloadItem& item) {
  // A key wins over a stored url: its link is fetched anew for each attempt. Session and studio
  // are copied out under separate short locks, so neither lock is held during the network request.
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

// Opens the item's folder beneath the download folder, creating what is missing, and hands the
// caller the owned descriptor.
tl::expected<download::UniqueFd, std::string> make_item_folder(const fs::path& download_folder,
                                                               const fs::path& folder) {
  auto opened = download::open_folder_beneath(download_folder, folder, download::Missing::create);
  if (!opened) return tl::unexpected(download::error_text(opened.error()));
  return std::move(*opened);
}

void run_download_worker(const CommandContext& ctx, DownloadItem item, JobGeneration generation) {
  download_one(ctx, std::move(item), generation, download::steady_clock());
}

void download_one(const CommandContext& ctx, DownloadItem item, JobGeneration generation,
                  download::TransferClock& clock) {
  AppState& state = *ctx.state;
  item.status = "downloading";
  auto failed = [&](const std::string& message) {
    // Moves the item away, so nothing may use it afterwards; each caller returns at once.
    handle_download_failure(ctx, std::move(item), message, generation);
  };

  // The target and its part file must lie below the download folder the
  // item was planned under before anything is created, written, moved or
  // deleted; the folder setting may have changed since, and only new jobs
  // follow it.
  const std::string download_folder = planned_download_folder(ctx, item);
  const std::string target = item_target(item);
  // The plain-name check keeps the file name from adding path parts of its own. Both the target
  // and its folder must pass, since the folder is created before the file.
  if (download_folder.empty() || !is_plain_name(item.filename) ||
      !lies_below(download_folder, target) || !lies_below(download_folder, item.path)) {
    return failed("Failed to create directory: " + item.path +
                  " does not lie below the download folder");
  }
  // `folder` owns the descriptor that the transfer uses as a bare number, so it must stay alive
  // until run_transfer returns.
  auto folder = make_item_folder(download_folder, item.path);
  if (!folder) return failed("Failed to create directory: " + folder.error());

  LinkLookup lookup = find_link(ctx, item);
  if (!lookup.link) return failed(lookup.error);

  // Shared by reference between the transfer, which updates it, and the progress hook, which reads
  // it.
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
    // A job replaced meanwhile must not add to the totals of the one that followed it.
    if (is_current_job(*d, generation)) d->total_bytes += size;
  };
  hooks.booked = [&](std::uint64_t n) {
    auto d = state.downloads.lock();
    if (is_current_job(*d, generation)) d->bytes_downloaded += n;
  };
  hooks.progress = [&](double speed) {
    DownloadProgressPayload payload;
    {
      // The queue's percentage and total as the status the page polls has them.
      auto d = state.downloads.lock();
      const QueueStatus status = make_queue_status(*d);
      std::uint64_t overall = status.bytes_downloaded + counters.downloaded;
      // Keeps the sum within a known total: with 700 bytes from the status, 400 here and a total
      // of 1000, the page gets 1000 rather than 1100. A total of 0 sets no cap.
      if (status.total_bytes > 0 && overall > status.total_bytes) overall = status.total_bytes;
      payload.overall = OverallProgress{overall, status.percentage, status.total_bytes};
    }
    // The lock is released by now, so sending the event does not hold up the queue.
    payload.download = DownloadProgress{counters.downloaded, item.filename, item.id, counters.size};
    payload.speed = speed;
    emit(ctx, "download-progress", payload_value(payload));
  };

  auto result = download::run_transfer(*ctx.app.http, *lookup.link, folder->get(), item.filename,
                                       counters, hooks, clock);
  // Copied back before the outcome is looked at, so an item that is requeued or retried keeps the
  // size it learned and the bytes it has.
  item.size = counters.size;
  item.downloaded = counters.downloaded;

  switch (result.outcome) {
    case download::TransferOutcome::completed: {
      item.status = "completed";
      // When the booking is refused, the page is told nothing, and no save or scheduler pass
      // follows.
      if (!book_completed(state, item, generation, result.length)) return;
      emit(ctx, "download-complete",
           payload_value(DownloadCompletePayload{item.filename, item.id}));
      request_save(ctx);
      start_scheduler(ctx);
      return;
    }
    case download::TransferOutcome::paused:
      // The item goes back to the front of the queue, and no scheduler pass is started from here.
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

// Counts the failure and chooses between another try and giving up. With max_retries at 3, the
// first two failures wait 2 s and 4 s, and the third is final; at 0 or 1 the first failure is
// final.
void handle_download_failure(const CommandContext& ctx, DownloadItem item,
                             const std::string& message, JobGeneration generation) {
  item.retries += 1;
  if (item.retries < item.max_retries) {
    item.status = "retrying";
    const auto delay = kRetryStep * item.retries;
    // The delay is the least wait: another item ending starts no pass that
    // takes this one early.
    const auto until = std::chrono::steady_clock::now() + delay;
    item.wait.until = until;
    // Copied because the item is moved into the queue before the restart needs its id. The restart
    // is set up only if the queue took the item back.
    std::string id = item.id;
    if (requeue_front(*ctx.state, std::move(item), generation))
      restart_retry_after_delay(ctx, std::move(id), until, delay);
    return;
  }
  item.status = "failed";
  item.error = message;
  // Built while the item is still whole, as book_failed takes it by move. The event goes out only
  // once the failure is booked.
  DownloadErrorPayload payload{DownloadRef{item.filename, item.id}, message};
  if (!book_failed(*ctx.state, std::move(item), generation)) return;
  emit(ctx, "download-error", payload_value(payload));
  save_state(ctx);
  start_scheduler(ctx);
}

}  // namespace vorlen
