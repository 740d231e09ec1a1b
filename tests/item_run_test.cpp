// An item's run on the engine against the fake service: folders, link
// lookup, retries on a fake timer, stale jobs, and one whole job end to end.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "download/beneath.h"
#include "download/engine.h"
#include "download/item_run.h"
#include "download/queue.h"
#include "download/state_file.h"
#include "support/bytes.h"
#include "support/command_harness.h"
#include "support/engine_doubles.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/item_run.h"

namespace vorlen::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::CommandHarness;
using testing::eventually;
using testing::FakeService;
using testing::FakeTimer;
using testing::LoggedRequest;
using testing::Reply;
namespace paths = testing::fake_paths;
using testing::pattern;
using testing::read_all;
using testing::sha256_hex;

void put(const fs::path& path, const std::string& bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry below `root`, links not followed: a file's content, a link's
// target after "-> ", "/" for a folder.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink())
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      out[name] = "/";
    else
      out[name] = read_all(entry.path());
  }
  return out;
}

class ItemRunTest : public ::testing::Test {
 protected:
  ItemRunTest() : h(svc.settings()) {
    download::engine_of(h.state()).clock().set_timer(timer.hook());
    downloads = h.home() / "dl";
    h.state().downloads.lock()->download_path = downloads.string();
    svc.add_file("/f", body);
  }
  DownloadItem item(std::string id, std::uint32_t max_retries = 1) {
    DownloadItem i;
    i.id = std::move(id);
    i.filename = "a.bin";
    i.path = (downloads / "S" / "v").string();
    i.url = svc.base_url() + "/f";
    i.max_retries = max_retries;
    i.status = ItemStatus::queued;
    return i;
  }
  // Runs `i` as the scheduler would (testing::run_item).
  void run_item(DownloadItem i) { testing::run_item(h, std::move(i)); }
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [event, payload] : h.shell().events())
      if (event == name) out.push_back(payload);
    return out;
  }

  FakeService svc;
  FakeTimer timer;
  CommandHarness h;
  fs::path downloads;
  const std::string body = pattern(70'000, 5);
};

TEST_F(ItemRunTest, CompletesBooksAndTellsThePage) {
  run_item(item("1"));
  const fs::path target = downloads / "S" / "v" / "a.bin";
  EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(body));
  auto d = h.state().downloads.lock();
  EXPECT_TRUE(d->active.empty());
  EXPECT_EQ(d->completed_paths.count(target.string()), 1u);
  EXPECT_EQ(d->completed_bytes, body.size());
  EXPECT_EQ(d->bytes_downloaded, body.size());
  EXPECT_EQ(events("download-complete").size(), 1u);
  EXPECT_GE(events("download-progress").size(), 1u);
}

TEST_F(ItemRunTest, MoveAsideStaysBelowTheDownloadFolder) {
  // A file where a folder must be is moved to a free name; an older moved
  // file is kept.
  put(downloads / "S", "mine");
  put(downloads / "S.__moved", "older");
  auto made = make_item_folder(downloads, downloads / "S" / "v");
  EXPECT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(downloads / "S" / "v"));
  EXPECT_EQ(read_all(downloads / "S.__moved"), "older");
  EXPECT_EQ(read_all(downloads / "S.__moved-2"), "mine");

  // A file of the user's above the download folder is never moved.
  const fs::path blocked = h.home() / "blk";
  put(blocked, "user");
  auto made_below_file = make_item_folder(blocked / "dl", blocked / "dl" / "S");
  ASSERT_FALSE(made_below_file);
  EXPECT_EQ(read_all(blocked), "user");
}

// Below the download folder nothing is reached through a link: a planted
// link never makes the run create, write or append to a file elsewhere.
// A linked folder is refused; a part file that is a link or has a second
// name is not resumed but replaced, and the download completes.
TEST_F(ItemRunTest, LinksBelowTheDownloadFolderAreNotFollowed) {
  const fs::path outside = h.home() / "outside";
  const fs::path v = downloads / "S" / "v";
  const std::string refused = "Failed to create directory: Too many levels of symbolic links";
  enum class Link { folder, file, hard };
  struct Case {
    const char* name;
    Link link;
    fs::path at;        // the link, in a folder made for it
    fs::path leads_to;  // outside
    std::string error;  // empty: the download completes
  };
  const std::vector<Case> cases = {
      {"studio folder is a link", Link::folder, downloads / "S", outside, refused},
      {"sub-folder is a link", Link::folder, v, outside / "v", refused},
      {"part file is a link", Link::file, v / "a.bin.part", outside / "victim", ""},
      {"part file is a dangling link", Link::file, v / "a.bin.part", outside / "new", ""},
      {"part file is a hard link", Link::hard, v / "a.bin.part", outside / "victim", ""},
      {"target is a link", Link::file, v / "a.bin", outside / "victim", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads);
    fs::remove_all(outside);
    put(outside / "victim", "victim");
    put(outside / "v" / "a.bin.part", "part!");
    const auto before = snapshot(outside);
    fs::create_directories(c.at.parent_path());
    switch (c.link) {
      case Link::folder:
        fs::create_directory_symlink(c.leads_to, c.at);
        break;
      case Link::file:
        fs::create_symlink(c.leads_to, c.at);
        break;
      case Link::hard:
        fs::create_hard_link(c.leads_to, c.at);
        break;
    }
    run_item(item(c.name));
    EXPECT_EQ(snapshot(outside), before);
    if (c.error.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(v / "a.bin")));
      EXPECT_EQ(sha256_hex(read_all(v / "a.bin")), sha256_hex(body));
      EXPECT_FALSE(fs::exists(fs::symlink_status(v / "a.bin.part")));
    } else {
      auto d = h.state().downloads.lock();
      ASSERT_FALSE(d->failed.empty());
      EXPECT_EQ(d->failed.back().error, c.error);
    }
  }
}

// A folder swapped for a link between two files of a job: the second file
// is refused, and nothing reaches the folder the link leads to.
TEST_F(ItemRunTest, FolderSwappedForALinkBetweenTwoFiles) {
  const fs::path outside = h.home() / "outside";
  const fs::path v = downloads / "S" / "v";
  fs::create_directories(outside);
  run_item(item("1"));
  ASSERT_TRUE(fs::exists(v / "a.bin"));
  fs::rename(v, h.home() / "old-v");
  fs::create_directory_symlink(outside, v);
  DownloadItem second = item("2");
  second.filename = "b.bin";
  run_item(second);
  EXPECT_TRUE(fs::is_empty(outside));
  auto d = h.state().downloads.lock();
  ASSERT_EQ(d->failed.size(), 1u);
  EXPECT_EQ(d->failed[0].error, "Failed to create directory: Too many levels of symbolic links");
}

// A folder swapped for a link while the reply is on its way: the run goes
// on in the folder it opened and never writes through the link.
TEST_F(ItemRunTest, FolderSwappedForALinkDuringAFile) {
  const fs::path outside = h.home() / "outside";
  const fs::path v = downloads / "S" / "v";
  const fs::path moved = downloads / "S" / "v-old";
  fs::create_directories(outside);
  svc.set_handler("GET", "/f", [&](const LoggedRequest&) {
    fs::rename(v, moved);
    fs::create_directory_symlink(outside, v);
    return Reply::file(body);
  });
  run_item(item("1"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(sha256_hex(read_all(moved / "a.bin")), sha256_hex(body));
}

// The part file swapped for a link or for another file while the reply is
// on its way: what holds the part name now is not the file written, so it
// never becomes the finished file and is left as it is; the item fails.
TEST_F(ItemRunTest, PartFileSwappedDuringAFileIsNotFinished) {
  const fs::path outside = h.home() / "outside";
  const fs::path v = downloads / "S" / "v";
  const fs::path part = v / "a.bin.part";
  constexpr std::size_t kFirst = 10'000;
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::string left;  // what the part name holds afterwards
  };
  const std::vector<Case> cases = {
      {"for a link to a file elsewhere", [&] { fs::create_symlink(outside / "victim", part); },
       "-> " + (outside / "victim").string()},
      {"for another file", [&] { put(part, body); }, body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads);
    fs::remove_all(outside);
    put(outside / "victim", "victim");
    const auto before = snapshot(outside);
    std::future<void> running;  // waited for after the service stops, should a check fail
    // Held replies go out for good once released: one service per case.
    FakeService server;
    Reply stops = Reply::file(body);
    stops.hold_after = kFirst;
    server.set_reply("GET", "/f", stops);
    DownloadItem i = item(c.name);
    i.url = server.base_url() + "/f";
    running = std::async(std::launch::async, [&] { run_item(i); });
    ASSERT_TRUE(server.wait_held(1));
    // The first bytes reach the part file once they have waited a second.
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::file_size(part, ec) == kFirst;
    }));
    fs::remove(part);
    c.swap();
    server.release_held();
    running.get();

    EXPECT_EQ(snapshot(outside), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(v / "a.bin")));
    EXPECT_EQ(snapshot(v)["a.bin.part"], c.left);
    auto d = h.state().downloads.lock();
    EXPECT_TRUE(d->completed_paths.empty());
    ASSERT_FALSE(d->failed.empty());
    EXPECT_EQ(d->failed.back().id, c.name);
    EXPECT_EQ(d->failed.back().error,
              "Rename error: the part file was replaced while it downloaded");
  }
}

TEST_F(ItemRunTest, FailureTable) {
  svc.set_reply("POST", paths::download_url, Reply::json({{"url", 5}}));
  struct Case {
    const char* name;
    std::function<void(DownloadItem&)> change;
    bool signed_in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"key, signed out", [](DownloadItem& i) { i.key = "k"; }, false,
       "Not authenticated for URL fetch"},
      {"key, bad reply", [](DownloadItem& i) { i.key = "k"; }, true,
       "URL fetch failed: URL missing from response"},
      {"nothing to fetch", [](DownloadItem& i) { i.url.reset(); }, true, "No URL or key available"},
      {"outside the folder", [&](DownloadItem& i) { i.path = (h.home() / "elsewhere").string(); },
       true,
       "Failed to create directory: " + (h.home() / "elsewhere").string() +
           " does not lie below the download folder"},
      // A tampered state file: the item's own folder is the wall.
      {"outside its own folder",
       [&](DownloadItem& i) {
         i.download_folder = downloads.string();
         i.path = (h.home() / "elsewhere").string();
       },
       true,
       "Failed to create directory: " + (h.home() / "elsewhere").string() +
           " does not lie below the download folder"},
      {"a name that is a path",
       [&](DownloadItem& i) {
         i.path = (downloads / "S" / "v" / "w").string();
         i.filename = "../x";
       },
       true,
       "Failed to create directory: " + (downloads / "S" / "v" / "w").string() +
           " does not lie below the download folder"},
      // Catalog names are kept as written, not cut: a name the file system
      // refuses fails its item with the system's text.
      {"folder name too long",
       [&](DownloadItem& i) { i.path = (downloads / "S" / std::string(256, 'x')).string(); }, true,
       "Failed to create directory: File name too long"},
      {"part file name too long", [](DownloadItem& i) { i.filename = std::string(251, 'x'); }, true,
       "Failed to open file: File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.state().auth.lock()->session_id =
        c.signed_in ? std::optional<std::string>("sid") : std::nullopt;
    DownloadItem i = item(c.name);
    c.change(i);
    run_item(i);
    auto d = h.state().downloads.lock();
    ASSERT_FALSE(d->failed.empty());
    EXPECT_EQ(d->failed.back().error, c.error);
    EXPECT_EQ(d->failed.back().status, ItemStatus::failed);
    EXPECT_TRUE(d->active.empty());
  }
  EXPECT_FALSE(fs::exists(h.home() / "elsewhere"));
}

TEST_F(ItemRunTest, KeyIsLookedUpEvenWithALink) {
  h.state().auth.lock()->session_id = "sid";
  h.state().downloads.lock()->studio_id = 9;
  svc.set_handler("POST", paths::download_url, [&](const LoggedRequest&) {
    return Reply::json({{"url", svc.base_url() + "/f"}});
  });
  DownloadItem i = item("1");
  i.key = "k/1";
  i.url = "http://127.0.0.1:1/never";
  run_item(i);
  EXPECT_EQ(svc.requests_to(paths::download_url).at(0).param("studioId"), "9");
  EXPECT_EQ(h.state().downloads.lock()->completed_paths.size(), 1u);
}

// Three tries with 2 s and 4 s between them, one event and one save at the end.
TEST_F(ItemRunTest, RetriesGrowThenFailOnce) {
  svc.set_reply("GET", "/f", Reply::text("no", 500));
  const fs::path state_file = state_file_path(h.home(), std::nullopt);
  run_item(item("1", 3));
  for (std::chrono::milliseconds expected : {2000ms, 4000ms}) {
    DownloadItem again;
    {
      auto d = h.state().downloads.lock();
      ASSERT_EQ(d->queue.size(), 1u);
      EXPECT_EQ(d->queue.front().status, ItemStatus::retrying);
      EXPECT_EQ(d->queue.front().error, std::nullopt);
      EXPECT_TRUE(d->active.empty());
      again = d->queue.take(d->queue.begin());
    }
    EXPECT_EQ(timer.delays().back(), expected);
    EXPECT_TRUE(events("download-error").empty());
    EXPECT_FALSE(fs::exists(state_file));
    run_item(again);
  }
  auto d = h.state().downloads.lock();
  ASSERT_EQ(d->failed.size(), 1u);
  EXPECT_EQ(d->failed[0].retries, 3u);
  EXPECT_EQ(d->failed[0].error, "HTTP error: 500 Internal Server Error");
  EXPECT_EQ(events("download-error").size(), 1u);
  EXPECT_TRUE(fs::exists(state_file));
}

// A retry waits out its delay: another item ending starts a scheduler pass,
// and that pass passes the retrying item by (it keeps its place at the head)
// until its timer fires.
TEST_F(ItemRunTest, RetryWaitsOutItsDelayWhenAnotherItemEnds) {
  svc.set_reply("GET", "/bad", Reply::text("no", 500));
  std::optional<std::chrono::steady_clock::time_point> until;
  // "b" ends only once "r" has failed and waits at the head of the queue.
  svc.set_handler("GET", "/b", [&](const LoggedRequest&) {
    (void)eventually([&] {
      auto d = h.state().downloads.lock();
      if (d->queue.empty() || d->queue.front().id != "r" || d->queue.front().retries != 1)
        return false;
      until = d->queue.front().wait.until;
      return true;
    });
    return Reply::file(body);
  });
  {
    auto d = h.state().downloads.lock();
    d->max_concurrent = 2;
    for (auto [id, route] : {std::pair{"r", "/bad"}, std::pair{"b", "/b"}, std::pair{"c", "/f"}}) {
      DownloadItem i = item(id, 3);
      i.filename = std::string(id) + ".bin";
      i.url = svc.base_url() + route;
      d->queue.push_back(std::move(i));
    }
  }
  process_queue(h.context());
  // The pass that "r" started as it failed took "c"; "b" ended, and its pass
  // (as that one) passed "r" by.
  const std::string b_target = (downloads / "S" / "v" / "b.bin").string();
  ASSERT_TRUE(eventually([&] {
    return !svc.requests_to("/f").empty() &&
           h.state().downloads.lock()->completed_paths.contains(b_target);
  }));
  ASSERT_TRUE(until.has_value());
  if (std::chrono::steady_clock::now() < *until) {
    auto d = h.state().downloads.lock();
    ASSERT_FALSE(d->queue.empty());
    EXPECT_EQ(d->queue.front().id, "r");
    EXPECT_EQ(d->queue.front().status, ItemStatus::retrying);
    EXPECT_EQ(d->queue.front().retries, 1u);
    EXPECT_EQ(std::count(d->active.begin(), d->active.end(), "r"), 0);
    EXPECT_EQ(svc.requests_to("/bad").size(), 1u);
  }
  // Its timer starts it.
  const auto delays = timer.delays();
  EXPECT_EQ(std::count(delays.begin(), delays.end(), 2000ms), 1);
  ASSERT_TRUE(
      eventually([&] { return svc.requests_to("/bad").size() >= 2; }, [&] { timer.fire(); }));
}

// The server sends the head and a first piece, then nothing: pause and
// cancel end the attempt at once, long before the idle time-out, and what
// arrived stays in the part file.
TEST(SilentTransfer, PauseAndCancelEndTheAttemptAtOnce) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    std::optional<FakeService> svc(std::in_place);
    ServiceSettings settings = svc->settings();
    settings.read_timeout = std::chrono::minutes(10);
    CommandHarness h(settings);
    const fs::path downloads = h.home() / "dl";
    h.state().downloads.lock()->download_path = downloads.string();
    Reply silent = Reply::file(pattern(100'000, 3));
    silent.piece_size = 1000;
    silent.piece_delay = std::chrono::minutes(10);
    svc->set_reply("GET", "/silent", silent);

    DownloadItem i;
    i.id = "s";
    i.filename = "s.bin";
    i.path = (downloads / "S").string();
    i.url = svc->base_url() + "/silent";
    i.max_retries = 3;
    i.status = ItemStatus::queued;
    std::future<void> run = std::async(std::launch::async, [&h, i] { testing::run_item(h, i); });
    // Should the run hang, the server's end closes the connection before the
    // run is waited for.
    struct StopServer {
      std::optional<FakeService>& svc;
      ~StopServer() { svc.reset(); }
    } stop{svc};

    ASSERT_TRUE(eventually([&] { return h.state().downloads.lock()->bytes_downloaded > 0; }));
    {
      auto d = h.state().downloads.lock();
      (cancel ? d->cancelled : d->paused) = true;
    }
    ASSERT_TRUE(eventually([&] { return run.wait_for(0s) == std::future_status::ready; }));
    auto d = h.state().downloads.lock();
    EXPECT_TRUE(d->active.empty());
    if (cancel) {
      EXPECT_TRUE(d->queue.empty());
    } else {
      ASSERT_EQ(d->queue.size(), 1u);
      EXPECT_EQ(d->queue.front().status, ItemStatus::paused);
      EXPECT_EQ(d->queue.front().retries, 0u);
    }
    EXPECT_EQ(fs::file_size(downloads / "S" / "s.bin.part"), d->bytes_downloaded);
  }
}

// A run of a job that was cancelled or reset books nothing into the new one.
TEST_F(ItemRunTest, StaleJobBooksNothing) {
  JobGeneration old_generation = 0;
  {
    auto d = h.state().downloads.lock();
    d->active.push_back("1");
    old_generation = download::books_of(h.state(), d).generation;
    end_current_job(h.state(), d);
  }
  testing::run_in_job(h.context(), item("1"), old_generation);
  auto d = h.state().downloads.lock();
  EXPECT_TRUE(d->completed_paths.empty());
  EXPECT_TRUE(d->queue.empty());
  EXPECT_EQ(d->bytes_downloaded, 0u);
  EXPECT_EQ(d->total_bytes, 0u);
}

// Whole jobs through the commands, signed in to studio 7, the timers on a fake.
class DownloadJob : public ::testing::Test {
 protected:
  DownloadJob() : h(svc.settings()) {
    download::engine_of(h.state()).clock().set_timer(timer.hook());
    auto a = h.state().auth.lock();
    a->session_id = "sid";
    a->studio_info = StudioInfo{};
    a->studio_info->studio_id = 7;
  }

  FakeService svc;
  FakeTimer timer;
  CommandHarness h;
};

// A whole job: 20 files, 3 at once, a dropped connection, a 500 and a slow
// body among them, paused and resumed half way.
TEST_F(DownloadJob, TwentyFilesWithFaultsPauseAndResume) {
  json files = json::array();
  std::map<std::string, std::string> expected;  // file name -> content digest
  for (int i = 0; i < 20; ++i) {
    const std::string key = "k" + std::to_string(i);
    const std::string content = pattern(64 * 1024 + static_cast<std::size_t>(i), i + 10);
    files.push_back({{"key", key},
                     {"friendly_path", "v/f" + std::to_string(i) + ".bin"},
                     {"size", content.size()}});
    expected["f" + std::to_string(i) + ".bin"] = sha256_hex(content);
    const std::string route = "/media/" + key;
    Reply whole = Reply::file(content);
    if (i == 3) {
      Reply dropped = whole;
      dropped.piece_size = 4096;
      dropped.drop_after = content.size() / 2;
      svc.set_replies("GET", route, {dropped, whole});
    } else if (i == 5) {
      svc.set_replies("GET", route, {Reply::text("busy", 500), whole});
    } else if (i == 8) {
      whole.piece_size = 8192;
      whole.piece_delay = 20ms;
      svc.set_reply("GET", route, whole);
    } else {
      svc.add_file(route, content);
    }
  }
  svc.set_reply("GET", paths::catalog,
                Reply::json({{"studio", {{"id", 7}, {"url", "s7"}}}, {"files", files}}));
  svc.set_handler("POST", paths::download_url, [&](const LoggedRequest& r) {
    return Reply::json(
        {{"url", svc.base_url() + "/media/" + r.json().at("key").get<std::string>()}});
  });

  ASSERT_TRUE(h.call("set_concurrent_downloads", {{"count", 3}})->ok);
  const fs::path dl = h.home() / "dl";
  auto started = h.call("start_download", {{"studioId", 7}, {"downloadPath", dl.string()}});
  ASSERT_TRUE(started && started->ok) << started->text;
  auto completed = [&] { return h.state().downloads.lock()->completed_paths.size(); };
  ASSERT_TRUE(eventually([&] { return completed() >= 4; }, [&] { timer.fire(); }));
  ASSERT_TRUE(h.call("pause_all")->ok);
  ASSERT_TRUE(eventually([&] { return h.state().downloads.lock()->active.empty(); }));
  ASSERT_TRUE(h.call("resume_all")->ok);
  ASSERT_TRUE(eventually([&] { return completed() == 20; }, [&] { timer.fire(); }));

  std::unordered_set<std::string> done;
  {
    auto d = h.state().downloads.lock();
    EXPECT_TRUE(d->queue.empty());
    EXPECT_TRUE(d->failed.empty());
    done = d->completed_paths;
  }
  std::set<std::string> names;
  for (const auto& path : done) {
    const std::string name = fs::path(path).filename().string();
    names.insert(name);
    EXPECT_EQ(sha256_hex(read_all(path)), expected[name]) << path;
    EXPECT_FALSE(fs::exists(path + ".part"));
  }
  EXPECT_EQ(names.size(), 20u);

  // The saved state agrees once the last save has run.
  const fs::path state_file = state_file_path(h.home(), 7);
  EXPECT_TRUE(eventually(
      [&] {
        auto saved = parse_download_state(read_all(state_file));
        return saved && saved->completed_paths == done && saved->queue.empty();
      },
      [&] { timer.fire(); }));
}

// The page stores every edit of its folder box while a job runs: the items
// already planned still finish in the folder they were planned under, and
// nothing lands in the new one.
TEST_F(DownloadJob, FolderSettingChangedDuringTheJob) {
  json files = json::array();
  for (int i = 0; i < 4; ++i) {
    const std::string key = "k" + std::to_string(i);
    files.push_back({{"key", key}, {"friendly_path", "v/f" + std::to_string(i) + ".bin"}});
    svc.add_file("/media/" + key, pattern(1000 + static_cast<std::size_t>(i), i));
  }
  svc.set_reply("GET", paths::catalog,
                Reply::json({{"studio", {{"id", 7}, {"url", "s7"}}}, {"files", files}}));
  // The first link lookup waits until the folder setting has changed.
  std::promise<void> changed;
  std::shared_future<void> gate = changed.get_future().share();
  std::atomic<bool> first_asked{false};
  svc.set_handler("POST", paths::download_url, [&](const LoggedRequest& r) {
    if (!first_asked.exchange(true)) (void)gate.wait_for(20s);
    return Reply::json(
        {{"url", svc.base_url() + "/media/" + r.json().at("key").get<std::string>()}});
  });

  ASSERT_TRUE(h.call("set_concurrent_downloads", {{"count", 1}})->ok);
  auto started = h.call("start_download", {{"studioId", 7}, {"downloadPath", "~/dl"}});
  ASSERT_TRUE(started && started->ok) << started->text;
  ASSERT_TRUE(eventually([&] { return first_asked.load(); }));
  ASSERT_TRUE(h.call("set_download_path", {{"downloadPath", "~/elsewhere"}})->ok);
  changed.set_value();

  auto completed = [&] { return h.state().downloads.lock()->completed_paths.size(); };
  EXPECT_TRUE(eventually([&] { return completed() == 4; }, [&] { timer.fire(); }));
  {
    auto d = h.state().downloads.lock();
    EXPECT_TRUE(d->failed.empty()) << (d->failed.empty() ? "" : d->failed[0].error.value_or(""));
    EXPECT_EQ(d->download_path, "~/elsewhere");
  }
  for (int i = 0; i < 4; ++i) {
    const fs::path file = h.home() / "dl" / "s7" / "v" / ("f" + std::to_string(i) + ".bin");
    EXPECT_EQ(read_all(file), pattern(1000 + static_cast<std::size_t>(i), i)) << file;
  }
  EXPECT_FALSE(fs::exists(h.home() / "elsewhere"));
}

}  // namespace
}  // namespace vorlen::download
