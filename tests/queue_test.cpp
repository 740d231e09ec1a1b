// The scheduler: how many items run at once, whoever triggers it, with the
// engine's own transfers against the fake service.

#include "download/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "download/booking.h"
#include "download/engine.h"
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
using testing::FakeService;
using testing::FakeTimer;
using testing::Reply;

DownloadItem item(const std::string& id) {
  DownloadItem it;
  it.id = id;
  it.batch_id = "1";
  it.filename = id + ".bin";
  it.path = "/dl/s";
  it.size = 10;
  it.status = ItemStatus::queued;
  it.max_retries = 3;
  return it;
}

// Queued items whose files the fake service serves at "/f/{id}"; each
// request notes how many items were active when it came.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : h(svc.settings()), downloads(h.home() / "dl") {}

  // `held`: no file is answered until svc.release_held().
  void fill_queue(int n, std::uint64_t max_concurrent, bool held = false) {
    // The handlers may run after the harness is gone (a request the server
    // takes up late): they hold the state and the counter themselves.
    std::shared_ptr<AppState> state = h.context().state;
    std::shared_ptr<std::atomic<std::size_t>> most = max_active_;
    for (int i = 0; i < n; ++i) {
      DownloadItem it = item("i" + std::to_string(i));
      it.path = (downloads / "s").string();
      it.download_folder = downloads.string();
      it.url = svc.base_url() + "/f/" + it.id;
      svc.set_handler("GET", "/f/" + it.id, [state, most, held](const testing::LoggedRequest&) {
        const std::size_t active = state->downloads.lock()->active.size();
        std::size_t seen = most->load();
        while (active > seen && !most->compare_exchange_weak(seen, active)) {
        }
        Reply file = Reply::file(testing::pattern(10, 1));
        file.held = held;
        return file;
      });
      h.state().downloads.lock()->queue.push_back(std::move(it));
    }
    h.state().downloads.lock()->max_concurrent = max_concurrent;
  }
  // The ids of the files asked for, in the order the requests came.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) out.push_back(r.path.substr(3));
    return out;
  }
  // Waits until the engine has run what was posted to it so far: the
  // scheduler passes that the triggers asked for.
  void passes_run() {
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    download::engine_of(h.state()).post([&ran] { ran.set_value(); });
    done.wait();
  }
  [[nodiscard]] std::size_t max_active() const { return max_active_->load(); }
  [[nodiscard]] std::size_t completed() {
    return h.state().downloads.lock()->completed_paths.size();
  }

  FakeService svc;
  FakeTimer timer;  // outlives the engine that hands it work; installed by the tests that use it
  CommandHarness h;
  fs::path downloads;

 private:
  std::shared_ptr<std::atomic<std::size_t>> max_active_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

struct SchedulerCase {
  int queued;
  std::uint64_t max_concurrent;
  int triggers;
};

class SchedulerTable : public SchedulerTest, public ::testing::WithParamInterface<SchedulerCase> {};

// Held transfers show how many the triggers started; released, the
// completions keep the queue draining in order until it is empty.
TEST_P(SchedulerTable, StartsUpToTheLimitThenDrainsInOrder) {
  const SchedulerCase c = GetParam();
  fill_queue(c.queued, c.max_concurrent, true);

  for (int i = 0; i < c.triggers; ++i) start_scheduler(h.context());
  passes_run();
  const auto expect_first =
      static_cast<std::size_t>(std::min<std::uint64_t>(c.queued, c.max_concurrent));
  ASSERT_TRUE(svc.wait_held(expect_first));
  {
    auto d = h.state().downloads.lock();
    EXPECT_EQ(d->active.size(), expect_first);
    EXPECT_EQ(d->queue.size(), c.queued - expect_first);
  }

  svc.release_held();
  const std::size_t expected_done = c.max_concurrent > 0 ? c.queued : 0;
  ASSERT_TRUE(eventually([&] { return completed() == expected_done; }));
  h.wait_idle();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < expected_done; ++i) expected.push_back("i" + std::to_string(i));
  if (c.max_concurrent <= 1) {
    EXPECT_EQ(fetched(), expected);  // one at a time: queue order
  } else {
    std::vector<std::string> all = fetched();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, expected);
  }
  EXPECT_LE(max_active(), c.max_concurrent);
  EXPECT_LE(svc.max_in_flight(), c.max_concurrent);
  for (const std::string& id : expected)
    EXPECT_EQ(testing::read_all(downloads / "s" / (id + ".bin")), testing::pattern(10, 1)) << id;
  auto d = h.state().downloads.lock();
  EXPECT_EQ(d->completed_paths.size(), expected.size());
  EXPECT_TRUE(d->active.empty());
  EXPECT_EQ(d->queue.size(), static_cast<std::size_t>(c.queued) - expected_done);
  EXPECT_TRUE(download::books_of(h.state(), d).running.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SchedulerTable,
                         ::testing::Values(SchedulerCase{0, 1, 1}, SchedulerCase{5, 0, 3},
                                           SchedulerCase{5, 1, 1}, SchedulerCase{5, 1, 4},
                                           SchedulerCase{2, 3, 1}, SchedulerCase{5, 3, 1},
                                           SchedulerCase{7, 3, 5}),
                         [](const ::testing::TestParamInfo<SchedulerCase>& i) {
                           return "queued" + std::to_string(i.param.queued) + "_max" +
                                  std::to_string(i.param.max_concurrent) + "_triggers" +
                                  std::to_string(i.param.triggers);
                         });

TEST_F(SchedulerTest, FiftyConcurrentTriggersNeverExceedTheLimit) {
  fill_queue(300, 3);
  std::vector<std::thread> triggers;
  for (int i = 0; i < 50; ++i) triggers.emplace_back([&] { process_queue(h.context()); });
  for (auto& t : triggers) t.join();
  ASSERT_TRUE(eventually([&] { return completed() == 300; }));
  h.wait_idle();
  EXPECT_LE(max_active(), 3u);
  EXPECT_LE(svc.max_in_flight(), 3u);
  EXPECT_EQ(fetched().size(), 300u);
  auto d = h.state().downloads.lock();
  EXPECT_TRUE(d->queue.empty());
  EXPECT_TRUE(d->active.empty());
}

// A retry's restart waits for its timer, then ends the item's wait and
// starts the scheduler; the restart of a retry that a later one replaced
// leaves the later wait as it is. (The waits end far ahead: only a restart
// may end them here.)
TEST_F(SchedulerTest, RetryRestartWaitsForItsTimer) {
  Engine& engine = download::engine_of(h.state());
  engine.clock().set_timer(timer.hook());
  fill_queue(1, 1);
  const SteadyTime replaced = engine.now() + 1h;
  const SteadyTime later = replaced + 1h;
  h.state().downloads.lock()->queue[0].wait.until = later;
  auto waits_until = [&] { return h.state().downloads.lock()->queue[0].wait.until; };

  restart_retry_after_delay(h.context(), "i0", replaced, 2000ms);
  h.wait_idle();
  EXPECT_EQ(timer.delays(), std::vector<std::chrono::milliseconds>{2000ms});
  timer.fire();
  h.wait_idle();
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(waits_until(), later);

  restart_retry_after_delay(h.context(), "i0", later, 4000ms);
  h.wait_idle();
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(timer.delays(), std::vector<std::chrono::milliseconds>{4000ms});
  timer.fire();
  h.wait_idle();
  EXPECT_EQ(fetched(), std::vector<std::string>{"i0"});
  EXPECT_EQ(completed(), 1u);
}

// A step of a run that throws (here: the home folder cannot be asked for)
// ends the run as a failure; the queue drains, the failed item retried.
TEST_F(SchedulerTest, QueueDrainsWhenARunStepThrows) {
  fill_queue(4, 1);
  {
    auto d = h.state().downloads.lock();
    d->download_path = downloads.string();
    for (DownloadItem& it : d->queue) it.download_folder.reset();  // the setting is asked
  }
  // The network thread asks once per item it starts (saves ask elsewhere):
  // its second question, i1's, throws.
  std::promise<std::thread::id> network;
  download::engine_of(h.state()).post(
      [&network] { network.set_value(std::this_thread::get_id()); });
  const std::thread::id network_thread = network.get_future().get();
  auto asked = std::make_shared<std::atomic<int>>(0);
  const fs::path home = h.home();
  h.context().app.home_folder = [asked, home, network_thread]() -> std::optional<fs::path> {
    if (std::this_thread::get_id() == network_thread && ++*asked == 2)
      throw std::runtime_error("home folder lookup failed");
    return home;
  };
  start_scheduler(h.context());
  ASSERT_TRUE(eventually([&] { return completed() == 4; }));
  h.wait_idle();
  // i1 waits out its delay while i2 takes its turn; each file asked for once.
  std::vector<std::string> all = fetched();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], "i0");
  EXPECT_EQ(all[1], "i2");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"i0", "i1", "i2", "i3"}));
  auto d = h.state().downloads.lock();
  EXPECT_TRUE(d->queue.empty());
  EXPECT_TRUE(d->active.empty());
  EXPECT_TRUE(d->failed.empty());
  EXPECT_TRUE(download::books_of(h.state(), d).running.empty());
}

// An id standing twice, or not at all, leaves no entry equal to it.
TEST(Scheduler, ActiveIdsAreRemovedWherEverTheyStand) {
  for (std::vector<std::string> active : {std::vector<std::string>{"a", "b", "a"}, {"b"}}) {
    retain_other_ids(active, "a");
    EXPECT_EQ(std::count(active.begin(), active.end(), "a"), 0);
  }
}

// A run of a cancelled job books nothing into the live one.
TEST(Scheduler, StaleRunsBookNothing) {
  AppState state;
  DownloadItem it = item("x");
  state.downloads.lock()->active = {"x"};
  JobGeneration old_job = 0;
  {
    auto d = state.downloads.lock();
    old_job = download::books_of(state, d).generation;
    (void)download::engine_of(state).end_job(d);
  }
  EXPECT_EQ(halt_of(state, old_job), Halt::cancel);
  EXPECT_FALSE(book_completed(state, it, old_job, 10));
  EXPECT_FALSE(book_failed(state, it, old_job));
  EXPECT_FALSE(requeue_front(state, it, old_job));
  release_active(state, "x", old_job);
  auto d = state.downloads.lock();
  EXPECT_EQ(d->active, std::vector<std::string>{"x"});
  EXPECT_TRUE(d->completed_paths.empty());
  EXPECT_TRUE(d->failed.empty());
  EXPECT_TRUE(d->queue.empty());
  EXPECT_EQ(d->completed_bytes, 0u);
}

}  // namespace
}  // namespace vorlen::download
