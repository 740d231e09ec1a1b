// The download engine through the page's commands against the fake
// service: many transfers hang on a silent server while the commands still
// answer, the program's thread count stays put, and pause and cancel take
// every transfer off at once; closing the window keeps what they hold.

#include "download/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/close_down.h"
#include "download/queue.h"
#include "download/state_file.h"
#include "download/state_store.h"
#include "records/download_records.h"
#include "support/bytes.h"
#include "support/command_harness.h"
#include "support/engine_doubles.h"
#include "support/eventually.h"
#include "support/fake_service.h"

namespace vorlen::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::eventually;
using testing::FakeClock;
using testing::FakeService;
using testing::FakeTimer;
using testing::pattern;
using testing::Reply;

// Settings whose requests wait out a server that stays silent for minutes.
ServiceSettings patient(const FakeService& svc) {
  ServiceSettings settings = svc.settings();
  settings.read_timeout = std::chrono::minutes(10);
  return settings;
}

// `body` in pieces of `piece` bytes: the first comes at once, the next after
// ten minutes.
Reply stalling(const std::string& body, std::size_t piece) {
  Reply reply = Reply::file(body);
  reply.piece_size = piece;
  reply.piece_delay = std::chrono::minutes(10);
  return reply;
}

// A fake service whose "/stalls" sends `body` as stalling() does, and a
// harness that waits it out. Should anything hang, the server's end closes
// the connections first.
struct Stalled {
  Stalled(const std::string& body, std::size_t piece) : svc(std::in_place), h(patient(*svc)) {
    svc->set_reply("GET", "/stalls", stalling(body, piece));
  }
  ~Stalled() { svc.reset(); }
  Stalled(const Stalled&) = delete;
  Stalled& operator=(const Stalled&) = delete;
  [[nodiscard]] std::string url() const { return svc->base_url() + "/stalls"; }

  std::optional<FakeService> svc;
  CommandHarness h;
  const fs::path downloads = h.home() / "dl";
};

// `count` items "s0.bin", "s1.bin", ... of `url` in `downloads`/S, all
// allowed to run at once.
void queue_items(CommandHarness& h, const fs::path& downloads, const std::string& url, int count) {
  auto d = h.state().downloads.lock();
  d->download_path = downloads.string();
  d->max_concurrent = count;
  for (int n = 0; n < count; ++n) {
    DownloadItem i;
    i.id = "s" + std::to_string(n);
    i.filename = i.id + ".bin";
    i.path = (downloads / "S").string();
    i.url = url;
    i.max_retries = 3;
    i.status = ItemStatus::queued;
    d->queue.push_back(std::move(i));
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// More transfers than the command runtime has threads, all hanging on a
// server that sends a head and a first piece (or not even that) and then
// nothing for ten minutes.
TEST(Engine, CommandsAnswerWhileManyTransfersHangOnASilentServer) {
  constexpr int kItems = 80;
  Stalled stalled(pattern(100'000, 3), 1000);
  CommandHarness& h = stalled.h;
  const fs::path& downloads = stalled.downloads;

  const std::size_t threads_before = thread_count();
  queue_items(h, downloads, stalled.url(), kItems);
  ASSERT_TRUE(h.call("resume_all")->ok);
  ASSERT_TRUE(eventually([&] {
    auto d = h.state().downloads.lock();
    return d->active.size() == static_cast<std::size_t>(kItems) && d->bytes_downloaded > 0;
  }));

  // Every transfer is running and silent: the commands still answer, and no
  // thread was added per transfer.
  auto status = h.call("get_queue_status", {}, 30s);
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(status->json()["active"], kItems);
  EXPECT_LT(thread_count(), threads_before + 16);

  // Pause takes every transfer off the silent connections: back at the
  // head of the queue as "paused", each part file holding what was booked.
  ASSERT_TRUE(h.call("pause_all", {}, 30s)->ok);
  ASSERT_TRUE(eventually([&] {
    auto d = h.state().downloads.lock();
    return d->active.empty() && d->queue.size() == static_cast<std::size_t>(kItems);
  }));
  {
    auto d = h.state().downloads.lock();
    std::uint64_t on_disk = 0;
    for (const DownloadItem& i : d->queue) {
      EXPECT_EQ(i.status, ItemStatus::paused);
      std::error_code ec;
      const auto size = fs::file_size(downloads / "S" / (i.filename + ".part"), ec);
      if (!ec) on_disk += size;
    }
    EXPECT_EQ(on_disk, d->bytes_downloaded);
  }

  // Resumed, they hang again; cancel ends them all and books nothing.
  ASSERT_TRUE(h.call("resume_all", {}, 30s)->ok);
  ASSERT_TRUE(eventually([&] {
    return h.state().downloads.lock()->active.size() == static_cast<std::size_t>(kItems);
  }));
  ASSERT_TRUE(h.call("cancel_all", {}, 30s)->ok);
  h.wait_idle();
  auto d = h.state().downloads.lock();
  EXPECT_TRUE(d->active.empty());
  EXPECT_TRUE(d->queue.empty());
  EXPECT_TRUE(download::books_of(h.state(), d).running.empty());
  EXPECT_TRUE(d->failed.empty());
}

// A failed attempt waits out its delay on the engine's own timer, however
// many other items end meanwhile, and then starts by itself.
TEST(Engine, ARetryStartsOnTheEngineTimerNotBefore) {
  FakeService svc;
  CommandHarness h(svc.settings());
  const fs::path downloads = h.home() / "dl";
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> tries;
  svc.set_handler("GET", "/flaky", [&](const testing::LoggedRequest&) {
    std::lock_guard lock(m);
    tries.push_back(std::chrono::steady_clock::now());
    return tries.size() == 1 ? Reply::text("busy", 503) : Reply::file(pattern(5000, 1));
  });
  svc.add_file("/f", pattern(5000, 2));
  {
    auto d = h.state().downloads.lock();
    d->download_path = downloads.string();
    d->max_concurrent = 2;
    for (int n = 0; n < 30; ++n) {
      DownloadItem i;
      i.id = n == 0 ? "flaky" : "f" + std::to_string(n);
      i.filename = i.id + ".bin";
      i.path = (downloads / "S").string();
      i.url = svc.base_url() + (n == 0 ? "/flaky" : "/f");
      i.max_retries = 3;
      i.status = ItemStatus::queued;
      d->queue.push_back(std::move(i));
    }
  }
  ASSERT_TRUE(h.call("resume_all")->ok);
  ASSERT_TRUE(eventually([&] { return h.state().downloads.lock()->completed_paths.size() == 30; }));
  std::lock_guard lock(m);
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_GE(tries[1] - tries[0], 2000ms);
  EXPECT_EQ(h.state().downloads.lock()->failed.size(), 0u);
}

// A retry's wait ends by the engine's clock: scheduler passes take the item
// once that clock has passed its delay, not a moment before, whatever the
// time on the wall (its own timer never fires here).
TEST(Engine, ItsClockEndsARetrysWait) {
  FakeService svc;
  FakeTimer timer;
  FakeClock clock;
  CommandHarness h(svc.settings());
  download::Engine& engine = download::engine_of(h.state());
  engine.clock().set_timer(timer.hook());
  engine.clock().set_clock(clock.hook());
  svc.set_replies("GET", "/flaky", {Reply::text("busy", 503), Reply::file(pattern(5000, 1))});
  queue_items(h, h.home() / "dl", svc.base_url() + "/flaky", 1);
  start_scheduler(h.context());
  ASSERT_TRUE(eventually([&] {
    auto d = h.state().downloads.lock();
    return d->active.empty() && d->queue.size() == 1 &&
           d->queue.front().status == ItemStatus::retrying;
  }));

  clock.advance(1999ms);
  start_scheduler(h.context());
  h.wait_idle();
  EXPECT_EQ(svc.requests_to("/flaky").size(), 1u);
  EXPECT_EQ(h.state().downloads.lock()->queue.size(), 1u);

  clock.advance(1ms);
  start_scheduler(h.context());
  ASSERT_TRUE(eventually([&] { return h.state().downloads.lock()->completed_paths.size() == 1; }));
  EXPECT_EQ(svc.requests_to("/flaky").size(), 2u);
}

// A pause while the item's link is looked up hands the item back as it
// came: it keeps its size, and the size the file's reply gives after the
// resume is not counted a second time.
TEST(Engine, APauseDuringTheLinkLookupKeepsTheItemsSize) {
  FakeService svc;
  CommandHarness h(svc.settings());
  const std::string body = pattern(12345, 4);
  const Reply link = Reply::json({{"url", svc.base_url() + "/f"}});
  Reply held_link = link;
  held_link.held = true;
  svc.set_replies("POST", testing::fake_paths::download_url, {held_link, link});
  svc.add_file("/f", body);
  h.state().auth.lock()->session_id = "sid";
  queue_items(h, h.home() / "dl", "", 1);
  {
    auto d = h.state().downloads.lock();
    d->queue[0].url.reset();
    d->queue[0].key = "k/1";
    d->queue[0].size = body.size();
    d->total_bytes = body.size();
  }
  ASSERT_TRUE(h.call("resume_all")->ok);
  ASSERT_TRUE(svc.wait_held(1));
  ASSERT_TRUE(h.call("pause_all")->ok);
  ASSERT_TRUE(eventually([&] {
    auto d = h.state().downloads.lock();
    return d->active.empty() && d->queue.size() == 1;
  }));
  {
    auto d = h.state().downloads.lock();
    EXPECT_EQ(d->queue.front().status, ItemStatus::paused);
    EXPECT_EQ(d->queue.front().size, body.size());
  }
  svc.release_held();
  ASSERT_TRUE(h.call("resume_all")->ok);
  ASSERT_TRUE(eventually([&] { return h.state().downloads.lock()->completed_paths.size() == 1; }));
  EXPECT_EQ(h.state().downloads.lock()->total_bytes, body.size());
}

// Closing the window: the state file keeps the items that were running, and
// each running download writes what it holds in memory to its part file, so
// that nothing received is fetched again after a restart.
TEST(Engine, ClosingSavesTheRunningItemsAndWritesOutWhatTheyHold) {
  constexpr int kItems = 4;
  constexpr std::size_t kSent = 3000;
  const std::string body = pattern(100'000, 5);
  Stalled stalled(body, kSent);
  CommandHarness& h = stalled.h;
  const fs::path& downloads = stalled.downloads;

  queue_items(h, downloads, stalled.url(), kItems);
  ASSERT_TRUE(h.call("resume_all")->ok);
  ASSERT_TRUE(eventually([&] {
    auto d = h.state().downloads.lock();
    return d->active.size() == static_cast<std::size_t>(kItems) &&
           d->bytes_downloaded == kItems * kSent;
  }));

  ASSERT_TRUE(close_down(h.context(), 30s));
  for (int n = 0; n < kItems; ++n) {
    const fs::path part = downloads / "S" / ("s" + std::to_string(n) + ".bin.part");
    EXPECT_EQ(testing::read_all(part), body.substr(0, kSent)) << part;
  }
  auto saved = parse_download_state(testing::read_all(state_file_path(h.home(), std::nullopt)));
  ASSERT_TRUE(saved) << saved.error();
  std::vector<std::string> ids;
  for (const DownloadItem& i : saved->queue) ids.push_back(i.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
  EXPECT_EQ(saved->bytes_downloaded, kItems * kSent);
}

// Clear State + Files in the middle of a job, as the page sends it (cancel,
// then clear): every file of the job goes, the part files of the items that
// waited as well as those the running downloads write out as they end, and
// none appears after the reply.
TEST(Engine, ClearingFilesAfterACancelLeavesNoFileOfTheJob) {
  constexpr int kItems = 6;
  Stalled stalled(pattern(100'000, 6), 3000);
  CommandHarness& h = stalled.h;
  const fs::path& downloads = stalled.downloads;

  queue_items(h, downloads, stalled.url(), kItems);
  h.state().downloads.lock()->max_concurrent = 2;
  // Two items that wait were paused earlier with part of their file.
  for (const char* waiting : {"s4.bin.part", "s5.bin.part"})
    testing::write_all(downloads / "S" / waiting, pattern(500, 1));
  ASSERT_TRUE(h.call("resume_all")->ok);
  ASSERT_TRUE(eventually([&] {
    auto d = h.state().downloads.lock();
    return d->active.size() == 2 && d->bytes_downloaded == 2 * 3000;
  }));

  ASSERT_TRUE(h.call("cancel_all")->ok);
  ASSERT_TRUE(h.call("clear_files")->ok);
  auto files_left = [&] {
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(downloads, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      left.push_back(it->path().lexically_relative(downloads).string());
    return left;
  };
  EXPECT_EQ(files_left(), std::vector<std::string>{});
  h.wait_idle();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(files_left(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlen::download
