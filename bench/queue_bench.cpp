// Starting a job of 100,000 files: how long start_download takes, how
// quickly get_queue_status answers meanwhile, and what a save of such a
// state costs. Headless: the core library, a fake service on 127.0.0.1 and a
// temporary home folder. Reports figures; never fails on them.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "download/engine.h"
#include "download/queue_status.h"
#include "download/state_file.h"
#include "download/state_store.h"
#include "support/command_harness.h"
#include "support/fake_service.h"
#include "timing.h"

namespace {

using namespace vorlen;
using namespace vorlen::download;
using SteadyClock = std::chrono::steady_clock;

using bench::ms_since;
using bench::percentile;

}  // namespace

// Seeds a fake catalog, a session and some files on disk, then times one start_download call while
// a second thread keeps asking for the queue status. The saves are timed only after that thread
// has ended, so its polling does not disturb them.
int main(int argc, char** argv) {
  fix_allocator_thresholds();  // as the program does
  const std::size_t files = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t present_every = 10;  // every tenth file is already on disk

  testing::FakeService svc;
  nlohmann::json list = nlohmann::json::array();
  // Names and sizes follow from the index: file 205 is album5/f205.bin with 1205 bytes.
  for (std::size_t i = 0; i < files; ++i)
    list.push_back(
        {{"key", "k/" + std::to_string(i)},
         {"friendly_path", "album" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin"},
         {"size", 1000 + i}});
  svc.set_reply("GET", testing::fake_paths::catalog,
                testing::Reply::json({{"studio", {{"id", 7}, {"url", "s7"}}}, {"files", list}}));

  testing::CommandHarness h(svc.settings());
  {
    // The session is written straight into the state, with no login call. The block ends the lock
    // before any command runs, and the studio id 7 matches the catalog's and the one passed to
    // start_download.
    auto a = h.state().auth.lock();
    a->session_id = "sid";
    a->studio_info = StudioInfo{};
    a->studio_info->studio_id = 7;
  }
  h.state().downloads.lock()->max_concurrent = 0;  // measure the start, not the downloads
  // No periodic save: with nothing running the queue would keep it alive.
  download::engine_of(h.state()).clock().set_timer(
      [](std::chrono::milliseconds, std::function<void()>) {});
  const std::filesystem::path folder = h.home() / "dl";
  // These paths must repeat the catalog's layout below the studio's "s7" folder. Steps of ten
  // reach only album0, album10 and so on up to album90.
  for (std::size_t i = 0; i < files; i += present_every) {
    auto p =
        folder / "s7" / ("album" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".bin");
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  // Only the flag is shared while both threads run. The two vectors belong to the poller until
  // join returns, so they need no lock.
  std::atomic<bool> running{true};
  std::vector<double> direct, command;
  std::thread poller([&] {
    while (running) {
      auto t = SteadyClock::now();
      (void)snapshot_queue_status(h.state());
      direct.push_back(ms_since(t));
      // Same question through the dispatcher; the gap to the direct figure is what the command
      // path adds.
      t = SteadyClock::now();
      (void)h.call("get_queue_status");
      command.push_back(ms_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const auto start = SteadyClock::now();
  auto reply = h.call("start_download", {{"studioId", 7u}, {"downloadPath", folder.string()}},
                      std::chrono::minutes(5));
  const double start_ms = ms_since(start);
  // Must be cleared before the join, or the poller would never leave its loop.
  running = false;
  poller.join();

  const auto save_start = SteadyClock::now();
  const int saves = 5;
  for (int i = 0; i < saves; ++i) save_state(h.context());
  const double save_ms = ms_since(save_start) / saves;
  // Needs the saves above to have written studio 7's file, since this form of file_size throws
  // when the file is missing.
  const auto state_size = std::filesystem::file_size(state_file_path(h.home(), 7));

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("files planned                %zu (every %zuth present)\n", files, present_every);
  std::printf("start_download reply         %s\n",
              reply && reply->ok ? reply->text.c_str() : "failed");
  std::printf("start_download wall time     %.0f ms\n", start_ms);
  std::printf("get_queue_status (lock)      p50 %.3f ms  p99 %.3f ms  max %.3f ms  n=%zu\n",
              percentile(direct, 0.5), percentile(direct, 0.99), percentile(direct, 1.0),
              direct.size());
  std::printf("get_queue_status (command)   p50 %.3f ms  p99 %.3f ms  max %.3f ms  n=%zu\n",
              percentile(command, 0.5), percentile(command, 0.99), percentile(command, 1.0),
              command.size());
  std::printf("state file                   %.1f MB, save %.0f ms\n",
              static_cast<double>(state_size) / 1e6, save_ms);
  // Linux gives ru_maxrss in KiB, hence 1024. The peak covers the whole process, including the
  // fake service and its catalog.
  std::printf("peak memory                  %.0f MB\n",
              static_cast<double>(usage.ru_maxrss) / 1024);
  std::fflush(stdout);
  return 0;
}
