// The download engine through the page's commands against the fake
// service: many transfers hang on a silent server while the commands still
// answer, the program's thread count stays put, and pause and cancel take
// every transfer off at once.

#include "download/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_service.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::eventually;
using testing::FakeService;
using testing::pattern;
using testing::Reply;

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
  std::optional<FakeService> svc(std::in_place);
  ServiceSettings settings = svc->settings();
  settings.read_timeout = std::chrono::minutes(10);
  CommandHarness h(settings);
  const fs::path downloads = h.home() / "dl";
  Reply silent = Reply::file(pattern(100'000, 3));
  silent.piece_size = 1000;
  silent.piece_delay = std::chrono::minutes(10);
  svc->set_reply("GET", "/silent", silent);
  // Should anything hang, the server's end closes the connections first.
  struct StopServer {
    std::optional<FakeService>& svc;
    ~StopServer() { svc.reset(); }
  } stop{svc};

  const std::size_t threads_before = thread_count();
  {
    auto d = h.state().downloads.lock();
    d->download_path = downloads.string();
    d->max_concurrent = kItems;
    for (int n = 0; n < kItems; ++n) {
      DownloadItem i;
      i.id = "s" + std::to_string(n);
      i.filename = i.id + ".bin";
      i.path = (downloads / "S").string();
      i.url = svc->base_url() + "/silent";
      i.max_retries = 3;
      i.status = "queued";
      d->queue.push_back(std::move(i));
    }
  }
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
      EXPECT_EQ(i.status, "paused");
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
      i.status = "queued";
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

}  // namespace
}  // namespace vorlen
