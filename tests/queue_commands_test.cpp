// The page's queue commands: their effect on statuses, flags, lists and
// counters, and whether they start the scheduler (whose transfers run on the
// engine against the fake service).

#include "download/queue_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "download/engine.h"
#include "download/queue.h"
#include "download/state_file.h"
#include "records/download_records.h"
#include "support/bytes.h"
#include "support/command_harness.h"
#include "support/engine_doubles.h"
#include "support/eventually.h"
#include "support/fake_service.h"

namespace vorlen::download {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::eventually;
using testing::FakeService;
using testing::FakeTimer;
using testing::Reply;

// Holds the engine's network thread in a posted task until it goes out of
// scope: meanwhile no transfer notices anything.
class EngineHeld {
 public:
  explicit EngineHeld(download::Engine& engine) {
    std::promise<void> entered;
    std::future<void> in = entered.get_future();
    engine.post([entered = std::make_shared<std::promise<void>>(std::move(entered)),
                 gate = gate_.get_future().share()] {
      entered->set_value();
      gate.wait();
    });
    in.wait();
  }
  ~EngineHeld() { gate_.set_value(); }
  EngineHeld(const EngineHeld&) = delete;
  EngineHeld& operator=(const EngineHeld&) = delete;

 private:
  std::promise<void> gate_;
};

DownloadItem item(const std::string& id, ItemStatus status, std::uint32_t retries = 0) {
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
  if (status == ItemStatus::failed) it.error = "boom";
  return it;
}

std::vector<ItemStatus> statuses(const DownloadQueue& items) {
  std::vector<ItemStatus> out;
  for (const auto& i : items) out.push_back(i.status);
  return out;
}

// The files of the queued items ("q...") are held by the service until the
// test releases them; the failed ones ("f...") are served at once.
class QueueCommandsTest : public ::testing::Test {
 protected:
  QueueCommandsTest() : h(svc.settings()), downloads((h.home() / "dl").string()) {
    download::engine_of(h.state()).clock().set_timer(timer.hook());
    const std::string body = testing::pattern(10, 1);
    auto served = [&](DownloadItem it) {
      it.path = downloads + "/s";
      it.download_folder = downloads;
      it.url = svc.base_url() + "/f/" + it.id;
      Reply file = Reply::file(body);
      file.held = it.id[0] == 'q';
      svc.set_reply("GET", "/f/" + it.id, file);
      return it;
    };
    auto d = h.state().downloads.lock();
    d->queue = {served(item("q1", ItemStatus::queued)), served(item("q2", ItemStatus::retrying)),
                served(item("q3", ItemStatus::paused))};
    d->active = {"r1"};
    d->failed = {served(item("f1", ItemStatus::failed, 3)),
                 served(item("f2", ItemStatus::failed, 3))};
    d->completed_paths = {downloads + "/s/c1"};
    d->completed_bytes = 10;
    d->total_bytes = 70;
    d->studio_id = 7;
    d->max_concurrent = 0;  // the scheduler may run but starts nothing
  }
  // The ids of the files asked for, in the order the requests came.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) out.push_back(r.path.substr(3));
    return out;
  }

  FakeService svc;
  FakeTimer timer;
  CommandHarness h;
  std::string downloads;
};

struct CommandCase {
  const char* command;
  json args;
  bool paused_before, cancelled_before;
  std::string reply;
  bool paused_after, cancelled_after;
  std::vector<ItemStatus> queue_after;
  std::size_t active_after, failed_after;
  bool saves;
};

TEST_F(QueueCommandsTest, EffectsOnStatusesFlagsAndLists) {
  using enum ItemStatus;
  const std::vector<ItemStatus> original{queued, retrying, paused};
  const std::vector<ItemStatus> retried{queued, retrying, paused, queued, queued};
  const CommandCase cases[] = {
      {"pause_all", {}, false, false, "true", true, false, {paused, paused, paused}, 1, 2, true},
      {"pause_all", {}, false, true, "true", true, true, {paused, paused, paused}, 1, 2, true},
      {"resume_all", {}, true, true, "true", false, false, {queued, retrying, queued}, 1, 2, true},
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
    download::engine_of(fresh.state()).clock().set_timer(timer.hook());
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
    EXPECT_TRUE(svc.requests().empty()) << c.command;  // a limit of 0 starts nothing
  }
}

TEST_F(QueueCommandsTest, RetriedItemsComeBackFreshButKeepTheirBytes) {
  ASSERT_EQ(h.call("retry_failed")->text, "2");
  auto d = h.state().downloads.lock();
  const DownloadItem& back = d->queue.back();
  EXPECT_EQ(back.id, "f2");
  EXPECT_EQ(back.status, ItemStatus::queued);
  EXPECT_EQ(back.retries, 0u);
  EXPECT_EQ(back.error, std::nullopt);
  EXPECT_EQ(back.downloaded, 4u);
  EXPECT_EQ(back.max_retries, 3u);
}

// Two runs never write one file: a failed item whose target another item
// holds (running, waiting, or failed and retried just before it) is left to
// that item; the reply still counts every failed item.
TEST_F(QueueCommandsTest, RetryLeavesATargetToTheItemThatHoldsIt) {
  h.state().downloads.lock()->active.clear();
  ASSERT_TRUE(h.call("set_concurrent_downloads", {{"count", 1}})->ok);
  ASSERT_TRUE(svc.wait_held(1));  // q1 is being downloaded
  {
    auto d = h.state().downloads.lock();
    for (const char* name : {"q1", "q2", "f1"}) {
      DownloadItem again = item(std::string("old-") + name, ItemStatus::failed, 3);
      again.filename = name;
      again.path = downloads + "/s";
      d->failed.push_back(std::move(again));
    }
  }
  ASSERT_EQ(h.call("retry_failed")->text, "5");
  auto d = h.state().downloads.lock();
  std::vector<std::string> queued;
  for (const DownloadItem& i : d->queue) queued.push_back(i.id);
  EXPECT_EQ(queued, (std::vector<std::string>{"q2", "q3", "f1", "f2"}));
  EXPECT_TRUE(d->failed.empty());
}

// A failed item whose file a cancelled job's run has not let go of yet
// stays failed, to be retried later; it is neither dropped nor run beside it.
TEST_F(QueueCommandsTest, RetryKeepsAnItemWhoseFileAnEndedRunHolds) {
  h.state().downloads.lock()->active.clear();
  ASSERT_TRUE(h.call("set_concurrent_downloads", {{"count", 1}})->ok);
  ASSERT_TRUE(svc.wait_held(1));  // q1 is being downloaded
  DownloadItem again = item("old-q1", ItemStatus::failed, 3);
  again.filename = "q1";
  again.path = downloads + "/s";
  h.state().downloads.lock()->failed.push_back(again);
  EngineHeld held(download::engine_of(h.state()));  // q1's run has not let go meanwhile
  ASSERT_TRUE(h.call("cancel_all")->ok);
  ASSERT_EQ(h.call("retry_failed")->text, "2");
  auto d = h.state().downloads.lock();
  ASSERT_EQ(d->failed.size(), 1u);
  EXPECT_EQ(d->failed[0].id, "old-q1");
  EXPECT_EQ(d->failed[0].status, ItemStatus::failed);
  std::vector<std::string> queued;
  for (const DownloadItem& i : d->queue) queued.push_back(i.id);
  EXPECT_EQ(queued, (std::vector<std::string>{"f1", "f2"}));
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
  EXPECT_TRUE(svc.requests().empty());  // a limit of 0 starts nothing
}

TEST_F(QueueCommandsTest, RaisingTheLimitStartsWaitingItemsAtOnce) {
  h.state().downloads.lock()->active.clear();
  ASSERT_TRUE(h.call("set_concurrent_downloads", {{"count", 1}})->ok);
  ASSERT_TRUE(svc.wait_held(1));  // the pass that started it has ended
  EXPECT_EQ(h.state().downloads.lock()->active, std::vector<std::string>{"q1"});
  ASSERT_TRUE(h.call("set_concurrent_downloads", {{"count", 3}})->ok);
  ASSERT_TRUE(svc.wait_held(3));
  auto started = fetched();
  std::sort(started.begin(), started.end());  // two transfers start side by side
  EXPECT_EQ(started, (std::vector<std::string>{"q1", "q2", "q3"}));
  svc.release_held();
  ASSERT_TRUE(eventually([&] { return h.state().downloads.lock()->completed_paths.size() == 4; }));
  EXPECT_LE(svc.max_in_flight(), 3u);
}

// A cancelled job's run books nothing, even when the page resumes before
// that run notices and its file then arrives whole;
// retry after cancel queues but starts nothing.
TEST_F(QueueCommandsTest, CancelEndsTheJobForItsRuns) {
  h.state().downloads.lock()->active.clear();
  ASSERT_TRUE(h.call("set_concurrent_downloads", {{"count", 1}})->ok);
  ASSERT_TRUE(svc.wait_held(1));
  {
    EngineHeld held(download::engine_of(h.state()));  // q1's transfer notices nothing meanwhile
    ASSERT_TRUE(h.call("cancel_all")->ok);
    ASSERT_EQ(h.call("retry_failed")->text, "2");
    process_queue(h.context());
    {
      auto d = h.state().downloads.lock();  // still cancelled: nothing started
      EXPECT_TRUE(d->active.empty());
      EXPECT_EQ(d->queue.size(), 2u);
    }
    ASSERT_TRUE(h.call("resume_all")->ok);
    svc.release_held();  // q1's file goes out now
    ASSERT_TRUE(eventually([&] { return svc.held_now() == 0; }));
  }
  ASSERT_TRUE(eventually([&] { return h.state().downloads.lock()->completed_paths.size() == 3; }));
  h.wait_idle();
  EXPECT_EQ(fetched(), (std::vector<std::string>{"q1", "f1", "f2"}));
  auto d = h.state().downloads.lock();
  // f1 and f2 completed in the new job; q1 of the cancelled one did not count.
  EXPECT_EQ(d->completed_paths,
            (std::unordered_set<std::string>{downloads + "/s/c1", downloads + "/s/f1",
                                             downloads + "/s/f2"}));
  EXPECT_TRUE(d->active.empty());
  EXPECT_TRUE(d->queue.empty());
  EXPECT_TRUE(d->failed.empty());
  EXPECT_TRUE(download::books_of(h.state(), d).running.empty());
}

}  // namespace
}  // namespace vorlen::download
