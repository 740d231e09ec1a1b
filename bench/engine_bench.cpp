// Runs the download engine headless on a list of links, for the benchmark
// script: no window, no page. With no home folder the engine's state saves
// go to ".vorlen-downloader" in the working folder, as they would at home.
//
//   engine_bench --out DIR --parallel N [--limit MBPS] [--pause-at MS] URL_FILE
//
// Prints "seconds <wall>", "body_seconds <from the first piece of a body to
// the end>", "failed <n>" and the resident memory in MiB: at
// the start, at its peak, and once the job has ended and its state is saved
// ("rss_start", "rss_peak", "rss_end"); exits 0 when every file completed.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "download/engine.h"
#include "download/queue.h"
#include "download/state_store.h"
#include "net/http_client.h"
#include "state/command_context.h"

namespace {

// Drops every event but counts the items that ended, so the driver can wait
// for them instead of polling the engine's state (which would cost CPU and
// contend for the engine's lock while it is measured).
class QuietShell final : public vorlen::Shell {
 public:
  void emit(const std::string& event, const std::string&) override {
    if (event == "download-progress") {
      // The first piece of the first file: the start of the bodies.
      std::lock_guard lock(mutex_);
      if (!first_piece_) first_piece_ = std::chrono::steady_clock::now();
      return;
    }
    if (event != "download-complete" && event != "download-error") return;
    std::lock_guard lock(mutex_);
    // Only the waiter's goal wakes it: one wake-up per run, not per item.
    if (++ended_ >= awaited_) changed_.notify_all();
  }
  // Waits until at least `count` items ended (true), or `timeout` passed.
  bool wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    awaited_ = count;
    return changed_.wait_for(lock, timeout, [&] { return ended_ >= count; });
  }
  std::optional<std::chrono::steady_clock::time_point> first_piece() {
    std::lock_guard lock(mutex_);
    return first_piece_;
  }
  void pick_folder(const std::string&, FolderChosen done) override { done(std::nullopt); }
  vorlen::Result<void> open_url(const std::string&) override { return {}; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ended_ = 0;
  std::size_t awaited_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_piece_;
};

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorlen;
  using namespace vorlen::download;
  using Clock = std::chrono::steady_clock;
  fix_allocator_thresholds();  // as the program does
  std::string out, url_file;
  std::uint64_t parallel = 1, limit = 0;
  long pause_at = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--out")
      out = next();
    else if (a == "--parallel")
      parallel = std::stoull(next());
    else if (a == "--limit")
      limit = std::stoull(next());
    else if (a == "--pause-at")
      pause_at = std::stol(next());
    else
      url_file = a;
  }
  if (out.empty() || url_file.empty()) {
    std::fprintf(
        stderr,
        "usage: engine_bench --out DIR --parallel N [--limit MBPS] [--pause-at MS] URL_FILE\n");
    return 2;
  }
  std::filesystem::create_directories(out);
  out = std::filesystem::absolute(out).lexically_normal().string();

  CommandContext ctx;
  ctx.state = make_app_state();
  auto shell = std::make_shared<QuietShell>();
  ctx.app.shell = shell;
  ctx.app.runtime = std::make_shared<Runtime>();
  ctx.app.settings = std::make_shared<const ServiceSettings>(build_service_settings());
  ctx.app.http = std::make_shared<const net::HttpClient>(ctx.app.settings);
  ctx.app.home_folder = [] { return std::optional<std::filesystem::path>(); };

  std::size_t count = 0;
  {
    std::ifstream in(url_file);
    auto d = ctx.state->downloads.lock();
    // Targets must lie strictly below the download folder.
    d->download_path = std::filesystem::path(out).parent_path().string();
    d->max_concurrent = parallel;
    d->bandwidth_limit = limit;
    for (std::string url; std::getline(in, url);) {
      if (url.empty()) continue;
      DownloadItem item;
      item.id = std::to_string(count++);
      item.url = url;
      item.filename = url.substr(url.rfind('/') + 1);
      item.path = out;
      item.status = ItemStatus::queued;
      item.max_retries = 3;
      d->queue.push_back(std::move(item));
    }
  }

  const double rss_start = status_mib("VmRSS");
  const auto start = Clock::now();
  start_scheduler(ctx);
  if (pause_at >= 0 && !shell->wait_for_ended(count, std::chrono::milliseconds(pause_at))) {
    ctx.state->downloads.lock()->paused = true;
    download::engine_of(*ctx.state).wake();
    while (!ctx.state->downloads.lock()->active.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ctx.state->downloads.lock()->paused = false;
    start_scheduler(ctx);
  }
  for (;;) {
    // Woken by the last item's event; the time-out only guards against an
    // item that ends without one.
    (void)shell->wait_for_ended(count, std::chrono::milliseconds(100));
    auto d = ctx.state->downloads.lock();
    if (d->completed_paths.size() + d->failed.size() >= count && d->active.empty()) break;
  }
  const auto end = Clock::now();
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double body_seconds =
      std::chrono::duration<double>(end - shell->first_piece().value_or(start)).count();
  const std::size_t failed = ctx.state->downloads.lock()->failed.size();
  for (const auto& item : ctx.state->downloads.lock()->failed)
    std::fprintf(stderr, "failed %s: %s\n", item.filename.c_str(), item.error.value_or("").c_str());
  save_state(ctx);  // as the job's end does: its state saved, its memory handed back
  std::printf("seconds %.3f\nbody_seconds %.3f\nfailed %zu\n", seconds, body_seconds, failed);
  std::printf("rss_start %.1f\nrss_peak %.1f\nrss_end %.1f\n", rss_start, status_mib("VmHWM"),
              status_mib("VmRSS"));
  std::fflush(stdout);
  std::_Exit(failed == 0 ? 0 : 1);  // leaves the runtime's idle threads behind
}
