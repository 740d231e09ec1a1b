// The saved download state: what a save writes, what a load restores, that
// a file is always whole and the newest picture wins, and the two commands
// that act on the whole state.

#include "download/state_store.h"
#include "download/queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "base/files.h"
#include "download/engine.h"
#include "download/queue.h"
#include "download/state_file.h"
#include "records/record_tables.h"
#include "support/command_harness.h"
#include "support/engine_doubles.h"

namespace vorlen::download {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandHarness;
using testing::FakeClock;
using testing::FakeTimer;

DownloadItem item(const std::string& id, ItemStatus status) {
  DownloadItem it;
  it.id = id;
  it.catalog_id = id;
  it.batch_id = "1";
  it.key = "k/" + id;
  it.filename = id + ".mp3";
  it.path = "/dl/s";
  it.size = 10;
  it.downloaded = 4;
  it.status = status;
  it.max_retries = 3;
  if (status == ItemStatus::failed) it.error = "boom";
  return it;
}

// Puts the state file of `studio` into `downloads`, as a switch to it does;
// a file that does not read changes nothing.
void load_file_of(Locked<DownloadManagerState>& downloads, const fs::path& home,
                  std::uint64_t studio) {
  std::optional<DownloadState> saved = read_state_file(home, state_file_path(home, studio));
  if (!saved) return;
  auto d = downloads.lock();
  restore_download_state(*d, std::move(*saved));
  d->studio_id = studio;  // whatever id the file holds
}

class StateStoreTest : public ::testing::Test {
 protected:
  StateStoreTest() { download::engine_of(h.state()).clock().set_timer(timer.hook()); }
  fs::path file(std::optional<std::uint64_t> studio) const {
    return state_file_path(h.home(), studio);
  }
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string get(const fs::path& p) { return files::read_file(p).value(); }
  // A job of studio 7: one item running, one waiting, one failed.
  void fill() {
    auto d = h.state().downloads.lock();
    download::Books& books = download::books_of(h.state(), d);
    d->studio_id = 7;
    d->download_path = "/dl";
    d->active = {"r1"};
    books.running.emplace(0, download::RunningItem{item("r1", ItemStatus::downloading),
                                                   "/dl/s/r1.mp3", books.generation});
    d->queue = {item("q1", ItemStatus::paused)};
    d->failed = {item("f1", ItemStatus::failed)};
    d->completed_paths = {"/dl/s/c.mp3"};
    d->bytes_downloaded = 1;
    d->completed_bytes = 2;
    d->total_bytes = 3;
  }
  // Before the harness: its engine and runtime may still hand the timer
  // work, or read the clock, while they shut down.
  FakeTimer timer;
  FakeClock clock;  // installed by the tests that move time
  CommandHarness h;
};

TEST_F(StateStoreTest, SaveListsRunningItemsFirstAndLoadsBack) {
  fill();
  save_state(h.context());
  const std::string text = get(file(7));
  auto saved = parse_download_state(text);
  ASSERT_TRUE(saved) << text;
  EXPECT_GT(saved->timestamp, 0u);

  DownloadState expected;
  DownloadItem r1 = item("r1", ItemStatus::queued);
  expected.queue = {r1, item("q1", ItemStatus::paused)};
  expected.active = {"r1"};
  expected.failed = {item("f1", ItemStatus::failed)};
  expected.bytes_downloaded = 1;
  expected.completed_bytes = 2;
  expected.total_bytes = 3;
  expected.timestamp = saved->timestamp;
  expected.completed_paths = {"/dl/s/c.mp3"};
  expected.studio_id = 7;
  expected.download_path = "/dl";
  EXPECT_EQ(text, write_download_state(expected));  // pretty, whole, every key

  AppState other;
  load_file_of(other.downloads, h.home(), 7);
  auto d = other.downloads.lock();
  ASSERT_EQ(d->queue.size(), 2u);
  EXPECT_EQ(d->queue[0].id, "r1");  // resumed first, from its partial file
  EXPECT_EQ(d->queue[1].status, ItemStatus::queued);
  // Items saved without a folder of their own keep the saved one.
  DownloadItem f1 = expected.failed[0];
  f1.download_folder = "/dl";
  EXPECT_EQ(d->failed, std::vector<DownloadItem>{f1});
  EXPECT_TRUE(d->active.empty());
  EXPECT_EQ(d->completed_paths, expected.completed_paths);
  EXPECT_EQ(d->total_bytes, 3u);
}

TEST_F(StateStoreTest, LoadTable) {
  const std::string queued_item = records::to_ordered(item("s1", ItemStatus::retrying)).dump();
  const std::string failed_item = records::to_ordered(item("s2", ItemStatus::failed)).dump();
  DownloadItem own = item("s4", ItemStatus::failed);
  own.download_folder = "/own";
  const std::string own_folder = records::to_ordered(own).dump();
  DownloadItem slashed = item("s3", ItemStatus::downloading);
  slashed.key.reset();
  slashed.catalog_id = "a/b";
  slashed.url = "https://x/y";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> queue_ids;
    std::size_t failed;
    std::size_t paths;
    std::uint64_t total;
  } cases[] = {
      {"empty object keeps the lists", "{}", {"live"}, 1, 0, 0},
      {"empty lists keep the lists",
       R"({"queue":[],"failed":[],"total_bytes":9})",
       {"live"},
       1,
       0,
       9},
      {"lists replace",
       "{\"queue\":[" + queued_item + "],\"failed\":[" + failed_item + "]}",
       {"s1"},
       1,
       0,
       0},
      {"key fix-up", "{\"queue\":[" + records::to_ordered(slashed).dump() + "]}", {"s3"}, 1, 0, 0},
      {"not json", "{", {"live"}, 1, 1, 5},
      {"older items keep the saved folder",
       "{\"download_path\":\"~/dl\",\"queue\":[" + queued_item + "],\"failed\":[" + own_folder +
           "]}",
       {"s1"},
       1,
       0,
       0},
  };
  for (const Case& c : cases) {
    AppState state;
    {
      auto d = state.downloads.lock();
      d->queue = {item("live", ItemStatus::queued)};
      d->failed = {item("live-f", ItemStatus::failed)};
      d->completed_paths = {"/x"};
      d->total_bytes = 5;
      d->download_path = "/live";
    }
    put(file(0), c.text);
    load_file_of(state.downloads, h.home(), 0);
    auto d = state.downloads.lock();
    std::vector<std::string> ids;
    for (const auto& i : d->queue) {
      ids.push_back(i.id);
      EXPECT_EQ(i.status, ItemStatus::queued) << c.name;
    }
    EXPECT_EQ(ids, c.queue_ids) << c.name;
    EXPECT_EQ(d->failed.size(), c.failed) << c.name;
    EXPECT_EQ(d->completed_paths.size(), c.paths) << c.name;
    EXPECT_EQ(d->total_bytes, c.total) << c.name;
    // A studio's own file keeps it selected; a file that does not read changes nothing.
    EXPECT_EQ(d->studio_id, c.text == "{" ? std::nullopt : std::optional<std::uint64_t>(0))
        << c.name;
    if (std::string(c.name) == "key fix-up") {
      EXPECT_EQ(d->queue[0].key, "a/b");
      EXPECT_EQ(d->queue[0].url, std::nullopt);
    }
    if (std::string(c.name) == "lists replace") {
      EXPECT_EQ(d->failed[0].status, ItemStatus::failed);
    }
    if (std::string(c.name) == "older items keep the saved folder") {
      // Saved before items kept their own folder: planned under the saved one.
      EXPECT_EQ(d->queue[0].download_folder, (h.home() / "dl").string());
      EXPECT_EQ(d->failed[0].download_folder, "/own");
    }
    fs::remove(file(0));
    fs::remove(files::bad_file_path(file(0)));
  }
  EXPECT_EQ(file(0).filename(), "state-0.json");
}

// A save killed at any point leaves either the old file or the new one,
// whole.
TEST_F(StateStoreTest, AnInterruptedSaveLeavesTheOldFileWhole) {
  fill();
  {
    auto d = h.state().downloads.lock();
    for (int i = 0; i < 20000; ++i) d->completed_paths.insert("/dl/s/file-" + std::to_string(i));
  }
  save_state(h.context());
  const std::string old_text = get(file(7));
  h.state().downloads.lock()->total_bytes = 999;
  std::mt19937 rng(42);
  for (int round = 0; round < 12; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      save_state(h.context());
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    auto now = parse_download_state(get(file(7)));
    ASSERT_TRUE(now) << "round " << round;
    EXPECT_TRUE(now->total_bytes == 3 || now->total_bytes == 999);
    if (now->total_bytes == 3) {
      EXPECT_EQ(get(file(7)), old_text);
    }
  }
}

TEST_F(StateStoreTest, ResetStateWinsOverASaveAlreadyUnderWay) {
  fill();
  save_state(h.context());
  // The reset comes after the save has copied the state and before it
  // writes: the older picture must not bring the file back.
  bool reset_done = false;
  on_save_step(h.state(), [&](bool last) {
    if (!last || std::exchange(reset_done, true)) return;
    std::thread([&] { EXPECT_TRUE(h.call("reset_state")->ok); }).join();
  });
  save_state(h.context());
  EXPECT_TRUE(reset_done);
  EXPECT_FALSE(fs::exists(file(7)));
  auto d = h.state().downloads.lock();
  EXPECT_TRUE(d->queue.empty());
  EXPECT_EQ(d->studio_id, 7u);
  EXPECT_EQ(d->download_path, "/dl");
}

// Clear State and Clear State + Files win over every save asked for before
// them, also the coalesced one still to come; a save asked for after them
// writes the state that is live then.
TEST_F(StateStoreTest, AResetVoidsTheSavesAskedForBeforeIt) {
  for (const char* command : {"reset_state", "clear_files"}) {
    for (bool asked_after : {false, true}) {
      SCOPED_TRACE(std::string(command) + (asked_after ? ", asked again after" : ""));
      fill();
      h.state().downloads.lock()->download_path = (h.home() / "dl").string();
      save_state(h.context());
      request_save(h.context());  // a completion's save, due in a second
      ASSERT_TRUE(h.call(command)->ok);
      EXPECT_FALSE(fs::exists(file(7)));
      if (asked_after) request_save(h.context());
      while (timer.fire() > 0) {
      }
      EXPECT_EQ(fs::exists(file(7)), asked_after);
      if (asked_after) {
        EXPECT_TRUE(parse_download_state(get(file(7)))->queue.empty());
      }
      fs::remove(file(7));
    }
  }
}

// The queue is copied in steps; whatever the engine does between them, the
// file is the picture of one moment: the state live at the last step.
TEST_F(StateStoreTest, ASaveInStepsWritesOneMoment) {
  constexpr int kQueued = 5000;  // several steps
  auto queued = [](int i) { return item("q" + std::to_string(i), ItemStatus::queued); };
  // What the engine may do while a save runs (the caller holds the lock).
  using download::Books;
  auto take_head = [](DownloadManagerState& d, Books& b, int n, int completing) {
    for (int i = 0; i < n && !d.queue.empty(); ++i) {
      DownloadItem it = d.queue.take(d.queue.begin());
      if (i < completing) {
        d.completed_paths.insert(it.path + "/" + it.filename);
        continue;
      }
      d.active.push_back(it.id);
      b.running.emplace(b.next_ticket++,
                        download::RunningItem{it, it.path + "/" + it.filename, b.generation});
    }
  };
  auto put_back = [](DownloadManagerState& d, Books& b, int n) {
    for (int i = 0; i < n && !b.running.empty(); ++i) {
      auto last = std::prev(b.running.end());
      DownloadItem it = last->second.item;
      it.status = ItemStatus::paused;
      it.downloaded = 77;
      retain_other_ids(d.active, it.id);
      b.running.erase(last);
      d.queue.push_front(std::move(it));
    }
  };
  struct Case {
    const char* name;
    std::function<void(DownloadsGuard&, Books&, int step)> engine;
  } cases[] = {
      {"nothing", [](DownloadsGuard&, Books&, int) {}},
      {"the head is taken and completed",
       [&](DownloadsGuard& d, Books& b, int) { take_head(*d, b, 300, 200); }},
      {"items go back to the head",
       [&](DownloadsGuard& d, Books& b, int) {
         take_head(*d, b, 20, 0);
         put_back(*d, b, 15);
       }},
      {"the head is taken past the copied steps",
       [&](DownloadsGuard& d, Books& b, int step) {
         if (step == 2) take_head(*d, b, 3500, 3000);
       }},
      {"items join the tail",
       [&](DownloadsGuard& d, Books&, int step) {
         if (step == 1) d->queue.push_back(item("late", ItemStatus::queued));
       }},
      {"cancelled and started again",
       [&](DownloadsGuard& d, Books&, int step) {
         if (step != 2) return;
         end_current_job(h.state(), d);
         for (int i = 0; i < 2500; ++i)
           d->queue.push_back(item("n" + std::to_string(i), ItemStatus::queued));
       }},
      // Any way of emptying the queue counts, with or without a new job: the
      // tail's item is the same, the items copied before it are gone.
      {"emptied and its last item queued again",
       [&](DownloadsGuard& d, Books&, int step) {
         if (step != 2) return;
         d->queue.clear();
         d->queue.push_back(queued(kQueued - 1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto d = h.state().downloads.lock();
      Books& b = download::books_of(h.state(), d);
      reset_download_state(h.state(), d);
      b.running.clear();
      d->studio_id = 7;
      d->download_path = "/dl";
      for (int i = 0; i < kQueued; ++i) d->queue.push_back(queued(i));
    }
    int step = 0;
    on_save_step(h.state(), [&](bool last) {
      if (last) return;
      auto d = h.state().downloads.lock();
      c.engine(d, download::books_of(h.state(), d), ++step);
    });
    save_state(h.context());
    on_save_step(h.state(), nullptr);
    EXPECT_GE(step, 1);

    const std::string text = get(file(7));
    auto saved = parse_download_state(text);
    ASSERT_TRUE(saved);
    DownloadState expected;
    {
      auto d = h.state().downloads.lock();
      const Books& b = download::books_of(h.state(), d);
      for (const auto& [ticket, running] : b.running) {
        if (running.generation != b.generation) continue;
        DownloadItem it = running.item;
        it.status = ItemStatus::queued;
        expected.queue.push_back(it);
      }
      expected.queue.insert(expected.queue.end(), d->queue.begin(), d->queue.end());
      expected.active = d->active;
      expected.completed_paths = d->completed_paths;
      expected.studio_id = 7;
      expected.download_path = "/dl";
    }
    expected.timestamp = saved->timestamp;
    EXPECT_EQ(saved->queue.size(), expected.queue.size());
    for (std::size_t i = 0; i < std::min(saved->queue.size(), expected.queue.size()); ++i) {
      if (saved->queue[i] == expected.queue[i]) continue;
      ADD_FAILURE() << "item " << i << ": " << records::to_ordered(saved->queue[i]).dump()
                    << " instead of " << records::to_ordered(expected.queue[i]).dump();
      break;
    }
    EXPECT_TRUE(*saved == expected);
  }
}

// One save at a time: callers that come while one runs wait for it and then
// share the next one, which starts after they asked.
TEST_F(StateStoreTest, OneSaveRunsAtATimeAndWaitingCallersShareTheNext) {
  fill();
  constexpr std::uint64_t kCallers = 6;
  std::atomic<int> inside{0}, most_inside{0}, saves{0};
  auto asked = [&] {
    std::lock_guard lock(h.state().saver.mutex);
    return h.state().saver.asked;
  };
  on_save_step(h.state(), [&](bool) {
    most_inside = std::max(most_inside.load(), ++inside);
    if (saves++ == 0) {  // the first save goes on once every caller waits
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (asked() < 1 + kCallers && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    }
    --inside;
  });
  std::thread first([&] { save_state(h.context()); });
  while (saves == 0) std::this_thread::yield();
  std::vector<std::thread> callers;
  for (std::uint64_t i = 0; i < kCallers; ++i)
    callers.emplace_back([&] { save_state(h.context()); });
  first.join();
  for (auto& t : callers) t.join();
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(saves, 2);
  EXPECT_TRUE(fs::exists(file(7)));
}

// A coalesced save comes no sooner than a few times the last save's
// duration after it, and within a second while saves are quick.
TEST_F(StateStoreTest, CoalescedSavesAreSpacedByTheLastSavesDuration) {
  fill();
  download::engine_of(h.state()).clock().set_clock(clock.hook());
  struct Case {
    std::chrono::milliseconds save_takes;
    std::chrono::milliseconds delay;
  } cases[] = {{std::chrono::milliseconds(0), kSaveCoalescing},
               {std::chrono::milliseconds(200), kSaveCoalescing},
               {std::chrono::milliseconds(3000), std::chrono::milliseconds(12000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save_takes.count());
    on_save_step(h.state(), [&](bool) { clock.advance(c.save_takes); });
    save_state(h.context());
    on_save_step(h.state(), nullptr);
    request_save(h.context());
    EXPECT_EQ(timer.delays(), std::vector<std::chrono::milliseconds>{c.delay});
    timer.fire();
    clock.advance(std::chrono::hours(1));
  }
}

TEST_F(StateStoreTest, PeriodicSaveRunsWhileWorkIsPending) {
  run_periodic_save(h.context());
  run_periodic_save(h.context());  // one at a time
  EXPECT_EQ(timer.delays(), std::vector<std::chrono::milliseconds>{kPeriodicSaveInterval});
  timer.fire();  // nothing pending: ends without saving
  EXPECT_FALSE(fs::exists(file(std::nullopt)));
  EXPECT_TRUE(timer.delays().empty());

  fill();
  run_periodic_save(h.context());
  timer.fire();
  EXPECT_TRUE(fs::exists(file(7)));
  EXPECT_EQ(timer.delays().size(), 1u);  // goes on
  h.state().downloads.lock()->queue.clear();
  h.state().downloads.lock()->active.clear();
  timer.fire();
  EXPECT_TRUE(timer.delays().empty());
}

TEST_F(StateStoreTest, SwitchStudio) {
  auto sign_in = [&](bool admin) {
    auto a = h.state().auth.lock();
    a->session_id = "sid";
    a->studio_info = StudioInfo{};
    a->studio_info->studio_id = 7;
    a->admin_unlocked = admin;
  };
  sign_in(false);
  fill();
  // Another studio without administrator mode: refused, nothing changes.
  auto refused = h.call("switch_studio", {{"studioId", 8}});
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(h.state().downloads.lock()->studio_id, 7u);
  EXPECT_FALSE(fs::exists(file(7)));
  // The current studio: the status at once, no file touched.
  auto same = h.call("switch_studio", {{"studioId", 7}});
  ASSERT_TRUE(same->ok);
  EXPECT_EQ(same->json().at("queued"), 1);
  EXPECT_FALSE(fs::exists(file(7)));

  // With administrator mode: studio 7 is saved, 8 is loaded and pruned.
  sign_in(true);
  fs::create_directories(h.home() / "dl8");
  const std::string kept = (h.home() / "dl8").string();
  DownloadState eight;
  eight.queue = {item("e1", ItemStatus::paused)};
  eight.completed_paths = {kept, "/gone/file"};
  eight.studio_id = 8;
  put(file(8), write_download_state(eight));
  auto moved = h.call("switch_studio", {{"studioId", 8}});
  ASSERT_TRUE(moved->ok) << moved->text;
  const json status = moved->json();
  EXPECT_EQ(status.at("studioId"), 8);
  EXPECT_EQ(status.at("queued"), 1);
  EXPECT_EQ(status.at("completed"), 1);
  EXPECT_EQ(status.at("active"), 0);
  EXPECT_EQ(parse_download_state(get(file(7)))->queue.size(), 2u);  // r1 and q1 kept
  EXPECT_EQ(parse_download_state(get(file(8)))->completed_paths,
            std::unordered_set<std::string>{kept});  // pruned and saved

  // A state without a studio is dropped, not saved.
  h.state().downloads.lock()->studio_id.reset();
  put(file(std::nullopt), "{\"total_bytes\":77}");
  ASSERT_TRUE(h.call("switch_studio", {{"studioId", 7}})->ok);
  EXPECT_EQ(get(file(std::nullopt)), "{\"total_bytes\":77}");
  EXPECT_EQ(h.state().downloads.lock()->queue.size(), 2u);  // 7's own queue is back
}

// A switch reads the studio's file before it changes anything of the live
// state: a save or a status asked while a large file loads sees the studio
// being left whole, never a half-switched empty one, and no save writes an
// empty queue over the file being loaded.
TEST_F(StateStoreTest, ASwitchShowsNoHalfLoadedStudio) {
  {
    auto a = h.state().auth.lock();
    a->session_id = "sid";
    a->admin_unlocked = true;
  }
  fill();
  constexpr std::size_t kItems = 20'000;
  DownloadState eight;
  eight.studio_id = 8;
  eight.total_bytes = 12'345;
  for (std::size_t n = 0; n < kItems; ++n)
    eight.queue.push_back(item(std::to_string(n), ItemStatus::queued));
  put(file(8), write_download_state(eight));

  std::atomic<bool> switched{false};
  std::thread switcher([&] {
    auto answer = h.call("switch_studio", {{"studioId", 8}}, std::chrono::minutes(2));
    EXPECT_TRUE(answer && answer->ok);
    switched = true;
  });
  int asked = 0;
  while (!switched) {
    // Each pause writes the live state to its studio's file.
    ASSERT_TRUE(h.call("pause_all")->ok);
    const json status = h.call("get_queue_status")->json();
    const bool seven = status.at("studioId") == 7 && status.at("totalBytes") == 3;
    const bool eight_whole = status.at("studioId") == 8 && status.at("totalBytes") == 12'345 &&
                             status.at("queued") == kItems;
    EXPECT_TRUE(seven || eight_whole) << status.dump();
    ++asked;
  }
  switcher.join();
  EXPECT_GT(asked, 0);
  EXPECT_EQ(parse_download_state(get(file(8)))->queue.size(), kItems);
  EXPECT_EQ(parse_download_state(get(file(7)))->queue.size(), 2u);  // r1 and q1
}

}  // namespace
}  // namespace vorlen::download
