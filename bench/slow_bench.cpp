// Many downloads at once against a slow server: how quickly
// get_queue_status answers through the command dispatcher while they run,
// and whether pause_all stops them all, the silent connections included.
// Headless: the core library, a fake service on 127.0.0.1 (half the files
// trickle in small pieces, half send one piece and then nothing) and a
// temporary home folder. Reports figures; never fails on them.
//
//   slow_bench [ITEMS] [ROUNDS]        (defaults: 200 items, 5 rounds)
//
// Each round resumes the queue, polls get_queue_status for two seconds
// (through the dispatcher, and as a plain read under the lock beside it),
// pauses, and reads the part files' sizes 100 ms after pause_all answered
// and again a second later: any growth is a byte that reached the disk
// after the pause.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/queue_status.h"
#include "support/bytes.h"
#include "support/command_harness.h"
#include "support/fake_service.h"
#include "timing.h"

namespace {

using namespace vorlen;
using namespace vorlen::download;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::ms_since;
using bench::percentile;

std::uintmax_t part_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::error_code size_ec;
    const auto n = e.file_size(size_ec);
    if (!size_ec) total += n;
  }
  return total;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 60s) {
  const auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::stoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;

  // One server thread per connection: every download holds one.
  std::optional<testing::FakeService> svc(
      std::in_place, testing::FakeService::Options{.threads = static_cast<std::size_t>(items) + 8});
  ServiceSettings settings = svc->settings();
  settings.read_timeout = std::chrono::minutes(10);  // the silent ones never time out here
  testing::Reply trickle = testing::Reply::file(testing::pattern(64u << 20, 3));
  trickle.piece_size = 4096;
  trickle.piece_delay = 20ms;  // about 200 KB/s per connection
  svc->set_reply("GET", "/trickle", trickle);
  testing::Reply silent = testing::Reply::file(testing::pattern(1u << 20, 5));
  silent.piece_size = 1000;
  silent.piece_delay = std::chrono::minutes(10);
  svc->set_reply("GET", "/silent", silent);

  std::optional<testing::CommandHarness> h(std::in_place, settings);
  const fs::path folder = h->home() / "dl" / "S";
  {
    auto d = h->state().downloads.lock();
    d->download_path = (h->home() / "dl").string();
    d->max_concurrent = static_cast<std::uint64_t>(items);
    for (int n = 0; n < items; ++n) {
      DownloadItem i;
      i.id = "i" + std::to_string(n);
      i.filename = i.id + ".bin";
      i.path = folder.string();
      i.url = svc->base_url() + (n % 2 == 0 ? "/trickle" : "/silent");
      i.max_retries = 3;
      i.status = ItemStatus::queued;
      d->queue.push_back(std::move(i));
    }
  }

  std::printf("items %d (half trickling ~200 KB/s each, half silent after one piece), %d rounds\n",
              items, rounds);
  std::printf("%5s %10s %10s %10s %6s %12s %12s %14s %14s\n", "round", "p50_ms", "p99_ms", "max_ms",
              "n", "lock_p99_ms", "pause_ms", "active_gone_ms", "bytes_after");
  std::vector<double> p99s, pauses, grown;
  for (int r = 0; r < rounds; ++r) {
    if (!h->call("resume_all")->ok) return 1;
    if (!eventually([&] {
          return h->state().downloads.lock()->active.size() == static_cast<std::size_t>(items);
        })) {
      std::fprintf(stderr, "not every download started\n");
      return 1;
    }
    std::this_thread::sleep_for(300ms);  // every connection under way

    std::vector<double> latency, locked;
    const auto poll_end = SteadyClock::now() + 2s;
    while (SteadyClock::now() < poll_end) {
      auto t = SteadyClock::now();
      auto answer = h->call("get_queue_status");
      latency.push_back(ms_since(t));
      if (!answer || !answer->ok) return 1;
      t = SteadyClock::now();
      (void)snapshot_queue_status(h->state());  // the same read, without the dispatcher
      locked.push_back(ms_since(t));
      std::this_thread::sleep_for(1ms);
    }

    const auto asked = SteadyClock::now();
    if (!h->call("pause_all")->ok) return 1;
    const double pause_ms = ms_since(asked);
    const auto answered = SteadyClock::now();
    double gone_ms = -1;  // until no download is active any more
    while (SteadyClock::now() < answered + 100ms) {
      if (h->state().downloads.lock()->active.empty()) {
        gone_ms = ms_since(answered);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_until(answered + 100ms);
    const std::uintmax_t at_100ms = part_bytes(folder);
    if (gone_ms < 0 && eventually([&] { return h->state().downloads.lock()->active.empty(); }))
      gone_ms = ms_since(answered);
    std::this_thread::sleep_until(answered + 1100ms);
    const std::uintmax_t later = part_bytes(folder);
    const double after = static_cast<double>(later - std::min(later, at_100ms));

    std::printf("%5d %10.3f %10.3f %10.3f %6zu %12.3f %12.1f %14.1f %14.0f\n", r + 1,
                percentile(latency, 0.5), percentile(latency, 0.99), percentile(latency, 1.0),
                latency.size(), percentile(locked, 0.99), pause_ms, gone_ms, after);
    std::fflush(stdout);
    p99s.push_back(percentile(latency, 0.99));
    pauses.push_back(pause_ms);
    grown.push_back(after);
  }
  std::printf("median: get_queue_status p99 %.3f ms, pause_all %.1f ms, bytes after +100 ms %.0f\n",
              percentile(p99s, 0.5), percentile(pauses, 0.5), percentile(grown, 0.5));
  std::printf("worst:  get_queue_status p99 %.3f ms, bytes after +100 ms %.0f\n",
              percentile(p99s, 1.0), percentile(grown, 1.0));
  std::fflush(stdout);
  h->call("cancel_all");
  svc.reset();  // the server's end closes the silent connections first
  h.reset();
  return 0;
}
