// The page's queue commands: their effect on statuses, flags, lists and
// counters, and whether they start the scheduler.

#include "download/queue_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "download/engine.h"
#include "download/queue.h"
#include "download/state_file.h"
#include "records/download_records.h"
#include "support/command_harness.h"
#include "support/engine_doubles.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandHarness;
using testing::FakeTimer;
using testing::ScriptedTask;

DownloadItem item(const std::string& id, const std::string& status, std::uint32_t retries = 0) {
  DownloadItem it;
  it.id = id;
  it.batch_id = "1";
  it.filename = id;
  it.path = "/dl";
  it.size = 10;
  it.downloaded = 4;
  it.status = status;
  it.retries = retries;
  it.max_retries = 3;
  if (status == "failed") it.error = "boom";
  return it;
}

std::vector<std::string> statuses(const std::deque<DownloadItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.status);
  return out;
}

class QueueCommandsTest : public ::testing::Test {
 protected:
  QueueCommandsTest() {
    download::engine_of(h.state()).set_task(task.task());
    download::engine_of(h.state()).set_timer(timer.hook());
    task.set_default(ScriptedTask::Outcome::hold);
    auto d = h.state().downloads.lock();
    d->queue = {item("q1", "queued"), item("q2", "retrying"), item("q3", "paused")};
    d->active = {"r1"};
    d->failed = {item("f1", "failed", 3), item("f2", "failed", 3)};
    d->completed_paths = {"/dl/c1"};
    d->completed_bytes = 10;
    d->total_bytes = 70;
    d->studio_id = 7;
    d->max_concurrent = 0;  // the scheduler may run but starts nothing
  }
  fs::path state_file() const { return h.home() / ".vorlen-downloader" / "state-7.json"; }

  CommandHarness h;
  ScriptedTask task;
  FakeTimer timer;
};

struct CommandCase {
  const char* command;
  json args;
  bool paused_before, cancelled_before;
  std::string reply;
  bool paused_after, cancelled_after;
  std::vector<std::string> queue_after;  // statuses
  std::size_t active_after, failed_after;
  bool saves;
};

TEST_F(QueueCommandsTest, EffectsOnStatusesFlagsAndLists) {
  const std::vector<std::string> original{"queued", "retrying", "paused"};
  const std::vector<std::string> retried{"queued", "retrying", "paused", "queued", "queued"};
  const CommandCase cases[] = {
      {"pause_all",
       {},
       false,
       false,
       "true",
       true,
       false,
       {"paused", "paused", "paused"},
       1,
       2,
       true},
      {"pause_all",
       {},
       false,
       true,
       "true",
       true,
       true,
       {"paused", "paused", "paused"},
       1,
       2,
       true},
      {"resume_all",
       {},
       true,
       true,
       "true",
       false,
       false,
       {"queued", "retrying", "queued"},
       1,
       2,
       true},
      {"cancel_all", {}, true, false, "true", false, true, {}, 0, 2, true},
      {"retry_failed", {}, true, true, "2", false, true, retried, 1, 0, true},
      {"set_concurrent_downloads",
       {{"count", 0u}},
       false,
       false,
       "true",
       false,
       false,
       original,
       1,
       2,
       false},
      {"set_bandwidth_limit",
       {{"limitMbps", 25}},
       true,
       false,
       "true",
       true,
       false,
       original,
       1,
       2,
       false},
      {"get_queue_status", {}, false, false, "", false, false, original, 1, 2, false},
  };
  for (const CommandCase& c : cases) {
    CommandHarness fresh;  // each row on its own state
    {
      auto src = h.state().downloads.lock();
      auto d = fresh.state().downloads.lock();
      *d = *src;
      d->paused = c.paused_before;
      d->cancelled = c.cancelled_before;
    }
    download::engine_of(fresh.state()).set_task(task.task());
    download::engine_of(fresh.state()).set_timer(timer.hook());
    auto a = fresh.call(c.command, c.args);
    ASSERT_TRUE(a->ok) << c.command << a->text;
    if (!c.reply.empty()) {
      EXPECT_EQ(a->text, c.reply) << c.command;
    }
    fresh.wait_idle();
    auto d = fresh.state().downloads.lock();
    EXPECT_EQ(d->paused, c.paused_after) << c.command;
    EXPECT_EQ(d->cancelled, c.cancelled_after) << c.command;
    EXPECT_EQ(statuses(d->queue), c.queue_after) << c.command;
    EXPECT_EQ(d->active.size(), c.active_after) << c.command;
    EXPECT_EQ(d->failed.size(), c.failed_after) << c.command;
    // Never touched by these commands.
    EXPECT_EQ(d->completed_paths.size(), 1u) << c.command;
    EXPECT_EQ(d->completed_bytes, 10u) << c.command;
    EXPECT_EQ(d->total_bytes, 70u) << c.command;
    EXPECT_EQ(fs::exists(fresh.home() / ".vorlen-downloader" / "state-7.json"), c.saves)
        << c.command;
  }
}

TEST_F(QueueCommandsTest, RetriedItemsComeBackFreshButKeepTheirBytes) {
  ASSERT_EQ(h.call("retry_failed")->text, "2");
  auto d = h.state().downloads.lock();
  const DownloadItem& back = d->queue.back();
  EXPECT_EQ(back.id, "f2");
  EXPECT_EQ(back.status, "queued");
  EXPECT_EQ(back.retries, 0u);
  EXPECT_EQ(back.error, std::nullopt);
  EXPECT_EQ(back.downloaded, 4u);
  EXPECT_EQ(back.max_retries, 3u);
}

TEST_F(QueueCommandsTest, StatusReplyAndLimits) {
  ASSERT_TRUE(h.call("set_concurrent_downloads", {{"count", 0u}})->ok);
  ASSERT_TRUE(h.call("set_bandwidth_limit", {{"limitMbps", 25}})->ok);
  auto s = h.call("get_queue_status")->json();
  EXPECT_EQ(s.at("queued"), 3);
  EXPECT_EQ(s.at("active"), 1);
  EXPECT_EQ(s.at("completed"), 1);
  EXPECT_EQ(s.at("failed"), 2);
  EXPECT_EQ(s.at("total"), 7);
  EXPECT_EQ(s.at("maxConcurrent"), 0);
  EXPECT_EQ(s.at("bandwidthLimit"), 25);
  h.wait_idle();
  EXPECT_TRUE(task.started().empty());  // a limit of 0 starts nothing
}

TEST_F(QueueCommandsTest, RaisingTheLimitStartsWaitingItemsAtOnce) {
  h.state().downloads.lock()->active.clear();
  ASSERT_TRUE(h.call("set_concurrent_downloads", {{"count", 1}})->ok);
  ASSERT_TRUE(task.wait_started(1));
  ASSERT_TRUE(h.call("set_concurrent_downloads", {{"count", 3}})->ok);
  ASSERT_TRUE(task.wait_started(3));
  auto started = task.started();
  std::sort(started.begin(), started.end());  // two tasks start side by side
  EXPECT_EQ(started, (std::vector<std::string>{"q1", "q2", "q3"}));
  task.release();
}

// A cancelled job's running task books nothing, even when the page resumes
// before that task notices; retry after cancel queues but starts nothing.
TEST_F(QueueCommandsTest, CancelEndsTheJobForItsRunningTasks) {
  h.state().downloads.lock()->active.clear();
  ASSERT_TRUE(h.call("set_concurrent_downloads", {{"count", 1}})->ok);
  ASSERT_TRUE(task.wait_started(1));
  ASSERT_TRUE(h.call("cancel_all")->ok);
  ASSERT_EQ(h.call("retry_failed")->text, "2");
  process_queue(h.context());
  EXPECT_EQ(task.started().size(), 1u);  // still cancelled
  ASSERT_TRUE(h.call("resume_all")->ok);
  ASSERT_TRUE(task.wait_started(2));
  EXPECT_EQ(task.started()[1], "f1");
  task.release();
  h.wait_idle();
  auto d = h.state().downloads.lock();
  // f1 and f2 completed in the new job; q1 of the cancelled one did not count.
  EXPECT_EQ(d->completed_paths, (std::unordered_set<std::string>{"/dl/c1", "/dl/f1", "/dl/f2"}));
  EXPECT_TRUE(d->active.empty());
}

}  // namespace
}  // namespace vorlen
