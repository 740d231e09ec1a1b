// Starting a job against the fake service: what is queued, skipped, refused,
// and that a failed start changes nothing.

#include "download/start_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "download/engine.h"
#include "support/bytes.h"
#include "support/command_harness.h"
#include "support/engine_doubles.h"
#include "support/fake_service.h"

namespace vorlen::download {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandHarness;
using testing::FakeService;
using testing::FakeTimer;
using testing::Reply;
using namespace std::chrono_literals;

// Sends the start_download command through a command harness to a fake service, then checks the
// reply, the requests the service logged, the shared download state and the files on disk. A test
// signs in, sets the catalog the service will answer with, puts files in place and calls start;
// the fixture keeps max_concurrent at 0, so queued items stay put until a test raises it. Saves
// depend on a timer double and happen when a test fires it. Commands work on the same locked state
// the tests read, so a guard has to be gone before the next command runs.
json file_entry(const std::string& key, const std::string& path, std::uint64_t size) {
  return {{"key", key}, {"friendly_path", path}, {"size", size}};
}

// The links of the keys lead to "/media/{key}" on the service.
class StartDownloadTest : public ::testing::Test {
 protected:
  // The timer hook goes in before a command can run; set later, a first save could be scheduled on
  // another timer and delays() would miss it.
  StartDownloadTest() : h(svc.settings()) {
    download::engine_of(h.state()).clock().set_timer(timer.hook());
    h.state().downloads.lock()->max_concurrent = 0;  // nothing starts unless a test asks
    downloads = h.home() / "dl";
    svc.set_handler(
        "POST", testing::fake_paths::download_url,
        [base = svc.base_url()](const testing::LoggedRequest& r) {
          // For key "k/a" the link is base + "/media/k/a", the same path serve_held gives its
          // reply to; the two must change together.
          return Reply::json({{"url", base + "/media/" + r.json().at("key").get<std::string>()}});
        });
  }
  // The file of `key`, `size` bytes, answered once the test releases it.
  void serve_held(const std::string& key, std::size_t size) {
    Reply file = Reply::file(testing::pattern(size, 2));
    // A held reply keeps its download running, so a test can look at the state in the middle of a
    // job; release_held lets it finish.
    file.held = true;
    svc.set_reply("GET", "/media/" + key, file);
  }
  // Writes the signed-in state directly, with no request to the service. The studio info has to be
  // created before its id is set, because it is an optional.
  void sign_in(std::uint64_t own_studio = 7, bool admin = false) {
    auto a = h.state().auth.lock();
    a->session_id = "sid";
    a->studio_info = StudioInfo{};
    a->studio_info->studio_id = own_studio;
    a->admin_unlocked = admin;
  }
  void serve(json files) {
    // The reply names studio 7 and site "s7" whichever studio was asked for, so targets land under
    // "s7" in the download folder. A later call replaces the catalog, as the repeated-start test
    // needs.
    svc.set_reply("GET", testing::fake_paths::catalog,
                  Reply::json({{"studio", {{"id", 7}, {"url", "s7"}}}, {"files", files}}));
  }
  // An empty folder argument means the fixture's own folder. A test that wants to send an empty
  // downloadPath must therefore use h.call itself.
  testing::Answer start(std::uint64_t studio = 7, const std::string& folder = "") {
    return *h.call(
        "start_download",
        {{"studioId", studio}, {"downloadPath", folder.empty() ? downloads.string() : folder}});
  }
  // Writes one byte whatever size the catalog gives: b.mp3 is listed with 20 bytes and still
  // counts as present, so presence does not depend on size.
  void put(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  // The order of these members matters: h is built from the settings of svc and its engine holds
  // the timer's hook, so both must be built before h and destroyed after it.
  FakeService svc;
  FakeTimer timer;
  CommandHarness h;
  fs::path downloads;
};

TEST_F(StartDownloadTest, QueuesMissingFilesAndRemembersPresentOnes) {
  sign_in();
  serve(json::array({file_entry("k/a", "album/a.mp3", 10), file_entry("k/b", "album/b.mp3", 20),
                     file_entry("k/c", "album/c.mp3", 30), file_entry("k/d", "d", 5)}));
  put(downloads / "s7/album/b.mp3");
  fs::create_directories(downloads / "s7/d");  // a folder where a file would go counts as present
  // A start adds to the running total instead of setting it: 100 here plus 10 and 30 for the two
  // queued files gives the 140 checked below. The sizes of skipped files, 20 and 5, are left out.
  h.state().downloads.lock()->total_bytes = 100;

  auto a = start();
  ASSERT_TRUE(a.ok) << a.text;
  const json reply = a.json();
  const std::string batch = reply.at("batchId");
  EXPECT_FALSE(batch.empty());
  EXPECT_EQ(batch.find_first_not_of("0123456789"), std::string::npos);
  // Compared as text, not as parsed JSON, so that the order of the fields and the batch id being a
  // string while the counts are numbers are fixed too.
  EXPECT_EQ(a.text, R"({"batchId":")" + batch + R"(","count":2,"skipped":2})");
  EXPECT_EQ(svc.requests_to(testing::fake_paths::catalog).at(0).param("studioId"), "7");

  {
    auto d = h.state().downloads.lock();
    ASSERT_EQ(d->queue.size(), 2u);
    const DownloadItem& first = d->queue[0];
    // The item id joins batch and catalog key, which keeps the same file apart in two batches.
    EXPECT_EQ(first.id, batch + "-k/a");
    EXPECT_EQ(first.batch_id, batch);
    EXPECT_EQ(first.catalog_id, "k/a");
    EXPECT_EQ(first.key, "k/a");
    // The target is split: path takes the download folder, the site name and the folders of the
    // friendly path, filename just its last part.
    EXPECT_EQ(first.path, downloads.string() + "/s7/album");
    EXPECT_EQ(first.filename, "a.mp3");
    EXPECT_EQ(first.status, ItemStatus::queued);
    EXPECT_EQ(first.max_retries, 3u);
    EXPECT_EQ(first.download_folder, downloads.string());  // stays when the setting changes
    EXPECT_EQ(d->queue[1].id, batch + "-k/c");
    EXPECT_EQ(d->total_bytes, 140u);
    EXPECT_EQ(d->completed_paths,
              (std::unordered_set<std::string>{downloads.string() + "/s7/album/b.mp3",
                                               downloads.string() + "/s7/d"}));
    EXPECT_EQ(d->studio_id, 7u);
    EXPECT_EQ(d->download_path, downloads.string());
  }
  // The state file is written right after the reply, then every ten seconds.
  EXPECT_EQ(timer.delays(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0),
                                                                    std::chrono::seconds(10)}));
  // Even a delay of zero waits for the timer double, so no file may exist before fire(). Its name
  // carries the studio id of the job.
  EXPECT_FALSE(fs::exists(h.home() / ".vorlen-downloader" / "state-7.json"));
  timer.fire();
  EXPECT_TRUE(fs::exists(h.home() / ".vorlen-downloader" / "state-7.json"));
}

// A second start while the first job waits or runs, or after the page was
// reloaded, must not give one file to two runs.
TEST_F(StartDownloadTest, ARepeatedStartDoesNotQueueTwice) {
  sign_in();
  serve(json::array(
      {file_entry("k/a", "a", 1), file_entry("k/b", "b", 1), file_entry("k/c", "c", 1)}));
  for (const char* key : {"k/a", "k/b", "k/c"}) serve_held(key, 1);
  serve_held("k/d", 5);
  ASSERT_TRUE(start().ok);
  // With the limit still 0 the first start left all three files queued; a limit of 1 lets
  // resume_all begin one and keeps two waiting, so the second start meets both kinds.
  h.state().downloads.lock()->max_concurrent = 1;
  ASSERT_TRUE(h.call("resume_all")->ok);
  // Without this wait the second start could run before k/a has left the queue, and the running
  // case would go untested.
  ASSERT_TRUE(svc.wait_held(1));  // k/a is now being downloaded, k/b and k/c wait

  // The catalog has grown meanwhile: only the new file joins the queue.
  serve(json::array({file_entry("k/a", "a", 1), file_entry("k/b", "b", 1),
                     file_entry("k/c", "c", 1), file_entry("k/d", "d", 5)}));
  auto again = start();
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.json().at("count"), 1);
  // Files already queued or running are neither counted nor skipped; "skipped" is for files found
  // on disk.
  EXPECT_EQ(again.json().at("skipped"), 0);
  {
    auto d = h.state().downloads.lock();
    // k/b, k/c and the new k/d; k/a is running and no longer in the queue. The total is 1 + 1 + 1
    // + 5 = 8, so k/a still counts and nothing counts twice.
    ASSERT_EQ(d->queue.size(), 3u);
    EXPECT_EQ(d->queue.back().catalog_id, "k/d");
    EXPECT_EQ(d->total_bytes, 8u);
  }

  // Released, each file is fetched once.
  svc.release_held();
  // The deadline turns a stuck job into a failed check. The lock is taken afresh on each pass and
  // dropped before the sleep, so the downloads can record their results.
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (h.state().downloads.lock()->completed_paths.size() < 4 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  h.wait_idle();
  EXPECT_EQ(h.state().downloads.lock()->completed_paths.size(), 4u);
  for (const char* key : {"k/a", "k/b", "k/c", "k/d"})
    EXPECT_EQ(svc.requests_to(std::string("/media/") + key).size(), 1u) << key;
}

// A catalog large enough to be checked on several threads comes out whole
// and in catalog order.
TEST_F(StartDownloadTest, ALargeCatalogKeepsItsOrder) {
  sign_in();
  const int files = 3 * 2048 + 5;
  json list = json::array();
  for (int i = 0; i < files; ++i)
    list.push_back(file_entry("k/" + std::to_string(i), "f" + std::to_string(i), 1));
  serve(list);
  for (int i = 0; i < files; i += 7) put(downloads / "s7" / ("f" + std::to_string(i)));

  auto a = start();
  ASSERT_TRUE(a.ok) << a.text;
  // Rounds up, since index 0 is present too: 6149 files give (6149 + 6) / 7 = 879 present and 5270
  // queued.
  const int present = (files + 6) / 7;
  EXPECT_EQ(a.json().at("count"), files - present);
  EXPECT_EQ(a.json().at("skipped"), present);
  auto d = h.state().downloads.lock();
  std::vector<std::string> expected;
  for (int i = 0; i < files; ++i)
    if (i % 7 != 0) expected.push_back("k/" + std::to_string(i));
  std::vector<std::string> queued;
  for (const DownloadItem& item : d->queue) queued.push_back(item.catalog_id.value_or(""));
  EXPECT_EQ(queued, expected);
  EXPECT_EQ(d->completed_paths.size(), static_cast<std::size_t>(present));
  EXPECT_EQ(d->total_bytes, static_cast<std::uint64_t>(files - present));
}

TEST_F(StartDownloadTest, HostileTargetsAreRefusedTheRestQueued) {
  sign_in();
  // The studio's own site name is the first folder: a hostile one would
  // reach out of the download folder if the planner let it through.
  svc.set_reply("GET", testing::fake_paths::catalog,
                Reply::json({{"studio", {{"id", 7}, {"url", ".."}}},
                             {"files", json::array({file_entry("k/a", "a.mp3", 1),
                                                    file_entry("k/b", "../../b.mp3", 1)})}}));
  auto a = start();
  ASSERT_TRUE(a.ok) << a.text;
  auto d = h.state().downloads.lock();
  for (const DownloadItem& item : d->queue) {
    const std::string target = item.path + "/" + item.filename;
    // The closing slash keeps a sibling such as "dl2" from passing as "dl".
    EXPECT_EQ(target.rfind(downloads.string() + "/", 0), 0u) << target;
    // The plain prefix is not enough: "dl/../b.mp3" starts with the folder but leads out of it,
    // which shows once the ".." is resolved.
    EXPECT_EQ(fs::path(target).lexically_normal().string().rfind(downloads.string() + "/", 0), 0u)
        << target;
  }
}

TEST_F(StartDownloadTest, TildeFolders) {
  sign_in();
  serve(json::array({file_entry("k/a", "a", 1)}));
  ASSERT_TRUE(start(7, "~").ok);
  EXPECT_EQ(h.state().downloads.lock()->download_path, h.home().string());
  // The reset lets the second start begin without the first job. The sign-in outlasts it, or that
  // start would be refused.
  ASSERT_TRUE(h.call("reset_state")->ok);
  ASSERT_TRUE(start(7, "~/Videos").ok);
  EXPECT_EQ(h.state().downloads.lock()->download_path, (h.home() / "Videos").string());
}

TEST_F(StartDownloadTest, FailuresChangeNothing) {
  {
    // Values a successful start would overwrite, so that a change made before the failure shows.
    auto d = h.state().downloads.lock();
    d->paused = true;
    d->studio_id = 3;
    d->download_path = "/old";
  }
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint64_t studio;
    std::string folder;
    std::string error;
  } cases[] = {
      {"signed out", [] {}, 7, "", "Not authenticated"},
      {"another studio", [&] { sign_in(7, false); }, 8, "",
       "Administrator mode is required to download another studio"},
      {"catalog refused",
       [&] {
         sign_in(7, false);
         svc.set_reply("GET", testing::fake_paths::catalog, Reply::text("no", 500));
       },
       7, "", "Catalog request failed (500 Internal Server Error): no"},
      {"empty folder",
       [&] {
         sign_in(7, false);
         serve(json::array({file_entry("k/a", "a", 1)}));
       },
       7, "", "No download folder given"},
      {"no home folder", [] {}, 7, "~", "The home folder could not be determined"},
  };
  // The cases share one fixture and depend on their order: "signed out" must come before the first
  // sign_in, and "no home folder" relies on the sign-in and catalog of the case before it.
  for (Case& c : cases) {
    c.arrange();
    if (c.folder == "~") h.context().app.home_folder = [] { return std::optional<fs::path>{}; };
    auto a = *h.call("start_download", {{"studioId", c.studio}, {"downloadPath", c.folder}});
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.text, c.error) << c.name;
    // Lives to the end of the loop body, so the lock is free again when the next case arranges and
    // calls.
    auto d = h.state().downloads.lock();
    EXPECT_TRUE(d->paused) << c.name;
    EXPECT_EQ(d->studio_id, 3u) << c.name;
    EXPECT_EQ(d->download_path, "/old") << c.name;
    EXPECT_TRUE(d->queue.empty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(h.home() / ".vorlen-downloader"));
}

TEST_F(StartDownloadTest, AdministratorMayStartAnotherStudioAndItClearsThePause) {
  sign_in(7, true);
  serve(json::array({file_entry("k/a", "a", 1)}));
  h.state().downloads.lock()->paused = true;
  h.state().downloads.lock()->cancelled = true;
  // The user's own studio is 7, so without administrator mode this request would be refused. The
  // state takes the requested 9, not the 7 in the catalog reply.
  auto a = start(9);
  ASSERT_TRUE(a.ok) << a.text;
  auto d = h.state().downloads.lock();
  EXPECT_FALSE(d->paused);
  EXPECT_FALSE(d->cancelled);
  EXPECT_EQ(d->studio_id, 9u);
}

}  // namespace
}  // namespace vorlen::download
