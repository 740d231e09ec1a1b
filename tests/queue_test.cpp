// The scheduler: how many items run at once, whoever triggers it.

#include "download/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "download/download_task.h"
#include "download/engine.h"
#include "support/command_harness.h"
#include "support/engine_doubles.h"

namespace vorlen {
namespace {

using testing::CommandHarness;
using testing::FakeTimer;
using testing::ScriptedTask;
using Outcome = ScriptedTask::Outcome;

DownloadItem item(const std::string& id) {
  DownloadItem it;
  it.id = id;
  it.batch_id = "1";
  it.filename = id + ".bin";
  it.path = "/dl/s";
  it.size = 10;
  it.status = "queued";
  it.max_retries = 3;
  return it;
}

void fill_queue(AppState& state, int n, std::uint64_t max_concurrent) {
  auto d = state.downloads.lock();
  for (int i = 0; i < n; ++i) d->queue.push_back(item("i" + std::to_string(i)));
  d->max_concurrent = max_concurrent;
}

struct SchedulerCase {
  int queued;
  std::uint64_t max_concurrent;
  int triggers;
};

class SchedulerTable : public ::testing::TestWithParam<SchedulerCase> {};

// Held tasks show how many the triggers started; released, the completions
// keep the queue draining in order until it is empty.
TEST_P(SchedulerTable, StartsUpToTheLimitThenDrainsInOrder) {
  const SchedulerCase c = GetParam();
  CommandHarness h;
  ScriptedTask task;
  task.set_default(Outcome::hold);
  download::engine_of(h.state()).set_task(task.task());
  fill_queue(h.state(), c.queued, c.max_concurrent);

  for (int i = 0; i < c.triggers; ++i) start_scheduler(h.context());
  const auto expect_first =
      static_cast<std::size_t>(std::min<std::uint64_t>(c.queued, c.max_concurrent));
  ASSERT_TRUE(task.wait_started(expect_first));
  if (expect_first == 0) h.wait_idle();
  {
    auto d = h.state().downloads.lock();
    EXPECT_EQ(d->active.size(), expect_first);
    EXPECT_EQ(d->queue.size(), c.queued - expect_first);
  }

  task.release();
  if (c.max_concurrent > 0) {
    ASSERT_TRUE(task.wait_started(c.queued));
  }
  h.wait_idle();
  std::vector<std::string> expected;
  for (int i = 0; i < (c.max_concurrent > 0 ? c.queued : 0); ++i)
    expected.push_back("i" + std::to_string(i));
  if (c.max_concurrent <= 1) {
    EXPECT_EQ(task.started(), expected);  // one at a time: queue order
  }
  EXPECT_LE(task.max_running(), static_cast<int>(c.max_concurrent));
  auto d = h.state().downloads.lock();
  EXPECT_EQ(d->completed_paths.size(), expected.size());
  EXPECT_TRUE(d->active.empty());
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

TEST(Scheduler, FiftyConcurrentTriggersNeverExceedTheLimit) {
  CommandHarness h;
  ScriptedTask task;
  download::engine_of(h.state()).set_task(task.task());
  fill_queue(h.state(), 300, 3);
  std::vector<std::thread> triggers;
  for (int i = 0; i < 50; ++i) triggers.emplace_back([&] { process_queue(h.context()); });
  for (auto& t : triggers) t.join();
  h.wait_idle();
  EXPECT_LE(task.max_active(), 3);
  EXPECT_LE(task.max_running(), 3);
  EXPECT_EQ(task.started().size(), 300u);
  EXPECT_EQ(h.state().downloads.lock()->completed_paths.size(), 300u);
}

TEST(Scheduler, DelayedRestartWaitsForItsTimer) {
  CommandHarness h;
  FakeTimer timer;
  ScriptedTask task;
  download::engine_of(h.state()).set_task(task.task());
  download::engine_of(h.state()).set_timer(timer.hook());
  fill_queue(h.state(), 1, 1);
  restart_queue_after_delay(h.context(), std::chrono::milliseconds(4000));
  h.wait_idle();
  EXPECT_TRUE(task.started().empty());
  EXPECT_EQ(timer.delays(),
            std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(4000)});
  timer.fire();
  h.wait_idle();
  EXPECT_EQ(task.started(), std::vector<std::string>{"i0"});
}

// A task asks for the next pass as it ends; one that throws after asking
// must not stall the queue.
TEST(Scheduler, QueueDrainsWhenATaskThrowsAfterAskingForThePass) {
  CommandHarness h;
  std::atomic<int> ran{0};
  download::engine_of(h.state()).set_task(
      [&ran](const CommandContext& ctx, DownloadItem it, JobGeneration generation) {
        ++ran;
        if (!book_completed(*ctx.state, it, generation, it.size)) return;
        start_scheduler(ctx);
        if (it.id == "i1") throw std::runtime_error("task failure after booking");
      });
  fill_queue(h.state(), 4, 1);
  start_scheduler(h.context());
  h.wait_idle();
  EXPECT_EQ(ran.load(), 4);
  auto d = h.state().downloads.lock();
  EXPECT_EQ(d->completed_paths.size(), 4u);
  EXPECT_TRUE(d->queue.empty());
  EXPECT_TRUE(download::books_of(h.state(), d).running.empty());
}

TEST(Scheduler, ActiveIdsAreRemovedWherEverTheyStand) {
  std::vector<std::string> active{"a", "b", "a", "c"};
  retain_other_ids(active, "a");
  EXPECT_EQ(active, (std::vector<std::string>{"b", "c"}));
  retain_other_ids(active, "zz");
  EXPECT_EQ(active, (std::vector<std::string>{"b", "c"}));
}

// A task of a cancelled job books nothing; a new job's tasks do.
TEST(Scheduler, StaleTasksBookNothing) {
  AppState state;
  DownloadItem it = item("x");
  state.downloads.lock()->active = {"x"};
  JobGeneration old_job = 0;
  {
    auto d = state.downloads.lock();
    download::Books& books = download::books_of(state, d);
    old_job = books.generation++;
  }
  EXPECT_EQ(task_signal(state, old_job), TaskSignal::cancel);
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
}  // namespace vorlen
