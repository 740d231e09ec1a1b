// Start-up loading of the saved files, and the file helper under it.

#include "lib/startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "auth/auth_file.h"
#include "auth/session.h"
#include "base/files.h"
#include "download/queue_status.h"
#include "download/state_file.h"
#include "records/download_records.h"
#include "state/state_folder.h"
#include "support/temp_dir.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Loads saved sign-in and queue files from a temporary home into an AppState, and tests the file
// functions that loading and saving rest on. A typical test writes a file with put, runs
// load_saved_state, then reads the two locked parts of the state and looks at what is left on
// disk. An unreadable file has two effects to check together: the state keeps its defaults, and
// the file moves to the name bad_file_path gives. The write tests hold a save to replacing the
// file whole or leaving the old one, and the last test checks which temporary copies start-up
// removes.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// For files that must exist: the value is taken without looking at the error.
std::string get(const fs::path& path) { return files::read_file(path).value(); }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

// Spelled out by hand instead of made by the program's own writer, so the loader is held to this
// exact form. The retry count 1 and the error "boom" are there to be found again after a load.
std::string saved_item(const std::string& id, const std::string& status,
                       const std::string& rest = R"("catalog_id":null,"key":"k","url":null)") {
  return R"({"id":")" + id + R"(","batch_id":"1",)" + rest +
         R"(,"filename":"f","path":"/d","size":10,"downloaded":4,"status":")" + status +
         R"(","retries":1,"max_retries":3,"error":"boom"})";
}

// A filled-in hash is enough for the settings to count as having an administrator key; loading
// never asks for the key itself.
ServiceSettings with_admin_key() {
  ServiceSettings s;
  s.admin_key_hash = std::string(64, 'a');
  return s;
}

class StartupTest : public ::testing::Test {
 protected:
  // Both names are written out instead of taken from the program's path functions, so a changed
  // file name, which would orphan users' saved files, fails these tests.
  fs::path auth_path() const { return home.path() / ".vorlen-downloader-auth.json"; }
  fs::path state_path() const { return home.path() / ".vorlen-downloader" / "state.json"; }
  TempDir home;
  AppState state;
  ServiceSettings settings = with_admin_key();
};

TEST_F(StartupTest, MissingFilesLeaveDefaults) {
  load_saved_state(state, home.path(), settings);
  AuthStatus signed_out;
  EXPECT_EQ(make_auth_status(*state.auth.lock()), signed_out);
  EXPECT_EQ(download::make_queue_status(*state.downloads.lock()), QueueStatus{});
  // A first start with nothing saved must not create files or folders either.
  EXPECT_TRUE(names_in(home.path()).empty());
}

TEST_F(StartupTest, ValidFilesFillBothParts) {
  put(auth_path(), R"({"provider":"qeb","sessionId":"s1",
      "tokens":{"access_token":"a","expires_at":5},
      "userProfile":{"email":"e@x.example","name":"N","picture":null},
      "studioInfo":{"studio_id":7,"studioName":"S","studioUrl":"s"},"adminUnlocked":true})");
  put(state_path(), R"({"queue":[)" + saved_item("1-a", "paused") + "," +
                        saved_item("1-b", "downloading") + R"(],
      "active":["1-c"],"completed":[)" +
                        saved_item("1-d", "completed") + R"(],
      "failed":[)" + saved_item("1-e", "failed") +
                        R"(],
      "bytes_downloaded":11,"completed_bytes":22,"total_bytes":33,"timestamp":44,
      "completed_paths":["/d/x","/d/y"],"studio_id":7,"download_path":"~/dl"})");

  load_saved_state(state, home.path(), settings);

  {
    auto auth = state.auth.lock();
    EXPECT_EQ(auth->provider, "qeb");
    EXPECT_EQ(auth->session_id, "s1");
    EXPECT_EQ(auth->user_profile, (UserProfile{"e@x.example", "N", std::nullopt}));
    EXPECT_EQ(auth->studio_info, (StudioInfo{7, "S", "s"}));
    EXPECT_TRUE(auth->admin_unlocked);
  }
  auto d = state.downloads.lock();
  ASSERT_EQ(d->queue.size(), 2u);
  EXPECT_EQ(d->queue[0].id, "1-a");
  // 1-a was saved as paused and 1-b as downloading. No run survives a restart, so both go back to
  // queued, or nothing would pick 1-b up again.
  EXPECT_EQ(d->queue[0].status, ItemStatus::queued);
  EXPECT_EQ(d->queue[1].status, ItemStatus::queued);
  // Going back to queued clears neither the last error nor the retry count, so attempts already
  // used still count.
  EXPECT_EQ(d->queue[1].error, "boom");
  EXPECT_EQ(d->queue[1].retries, 1u);
  ASSERT_EQ(d->failed.size(), 1u);
  EXPECT_EQ(d->failed[0].status, ItemStatus::failed);
  // The saved active id 1-c is dropped: it is not active here, and the queue of two shows it was
  // not queued either.
  EXPECT_TRUE(d->active.empty());
  EXPECT_EQ(d->bytes_downloaded, 11u);
  EXPECT_EQ(d->completed_bytes, 22u);
  EXPECT_EQ(d->total_bytes, 33u);
  EXPECT_EQ(d->completed_paths, (std::unordered_set<std::string>{"/d/x", "/d/y"}));
  EXPECT_EQ(d->studio_id, 7u);
  // The tilde is kept as saved; loading does not expand it.
  EXPECT_EQ(d->download_path, "~/dl");
  // The file holds no limits and no pause or cancel flags, so these four keep their defaults.
  EXPECT_EQ(d->max_concurrent, 1u);
  EXPECT_EQ(d->bandwidth_limit, 0u);
  EXPECT_FALSE(d->paused);
  EXPECT_FALSE(d->cancelled);
}

// A build without an administrator key cannot unlock administrator mode,
// and neither can a file it finds.
TEST_F(StartupTest, AdministratorModeIsRestoredOnlyWithAKey) {
  put(auth_path(), R"({"sessionId":"s1","adminUnlocked":true})");
  load_saved_state(state, home.path(), ServiceSettings{});
  // The rest of the file still loads; just the administrator flag is held back.
  EXPECT_EQ(state.auth.lock()->session_id, "s1");
  EXPECT_FALSE(state.auth.lock()->admin_unlocked);

  // A fresh state reads the same file again, which also shows that the first load neither moved it
  // aside nor wrote the flag back as false.
  AppState with_key;
  load_saved_state(with_key, home.path(), settings);
  EXPECT_TRUE(with_key.auth.lock()->admin_unlocked);
}

// Only regular files of a sane size are read: a pipe would block start-up
// for good, a device never ends. Each is moved aside like any unreadable file.
TEST_F(StartupTest, SavedFilesThatAreNoRegularFilesAreMovedAside) {
  const auto fifo = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  const auto device = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    // A link to the device, so the check has to look at what the link leads to, while the move
    // aside takes the link itself.
    fs::create_symlink("/dev/zero", p);
  };
  // The inner folder makes it a folder with content, which must be moved whole.
  const auto folder = [](const fs::path& p) { fs::create_directories(p / "x"); };
  const auto huge = [](const fs::path& p) {
    put(p, "{}");
    // One byte past the cap, the smallest size that is refused.
    fs::resize_file(p, files::kMaxSavedFileBytes + 1);  // sparse: nothing is written
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {{"fifo", fifo}, {"device", device}, {"folder", folder}, {"too large", huge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home and state, so a ".bad" file from one case cannot satisfy the
    // check of the next.
    TempDir other_home;
    const fs::path auth = auth_file_path(other_home.path());
    const fs::path saved = download::state_file_path(other_home.path(), std::nullopt);
    c.make(auth);
    c.make(saved);
    AppState fresh;
    load_saved_state(fresh, other_home.path(), settings);
    EXPECT_EQ(fresh.auth.lock()->session_id, std::nullopt);
    EXPECT_EQ(download::make_queue_status(*fresh.downloads.lock()), QueueStatus{});
    for (const fs::path& p : {auth, saved}) {
      // symlink_status looks at the name itself and does not follow it, so in the device case the
      // link is what must be gone here and present under the ".bad" name.
      EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::not_found) << p;
      EXPECT_NE(fs::symlink_status(files::bad_file_path(p)).type(), fs::file_type::not_found) << p;
    }
  }
}

// The cap on saved files leaves room for a large queue: 100,000 downloads
// load, and even with long names, links and paths the file of a million
// stays below it.
TEST_F(StartupTest, StateOfAHundredThousandDownloadsLoads) {
  // These items leave out catalog_id, key, url and error, so the load also shows that an item may
  // lack them.
  std::string text = R"({"queue":[)";
  for (int i = 0; i < 100'000; ++i) {
    if (i > 0) text += ",";
    text += R"({"id":"1-)" + std::to_string(i) +
            R"(","batch_id":"1","filename":"f","path":"/d","size":1,"downloaded":0,)"
            R"("status":"queued","retries":0,"max_retries":3})";
  }
  text += "]}";
  put(state_path(), text);
  load_saved_state(state, home.path(), settings);
  EXPECT_EQ(state.downloads.lock()->queue.size(), 100'000u);

  DownloadState one = default_download_state();
  DownloadItem& item = one.queue.emplace_back();
  const std::string name(200, 'n');
  item.id = "1700000000000-" + std::string(60, 'k');
  item.catalog_id = std::string(60, 'k');
  item.batch_id = "1700000000000";
  item.key = "studio/1234/" + std::string(300, 'k');
  item.url = "https://grace.studios.example/123/controller/link/action/podcast/type/video_" +
             std::string(100, 't') + "/id/456.mp4";
  item.filename = name;
  item.path = "/home/someone/Downloads/grace/" + name + "/" + name;
  item.error = std::string(100, 'e');
  one.completed_paths.insert(item.path + "/" + name);
  // The size of a whole file with one item, frame included, so multiplying by a million counts the
  // frame a million times and errs on the large side. The completed path is counted as well, as if
  // each file stood in both lists.
  const std::size_t per_item = write_download_state(one).size();
  EXPECT_LT(per_item * 1'000'000, files::kMaxSavedFileBytes) << per_item;
}

// A million downloads make a state file of at least 290 MB in the pretty
// form, even with one-letter names; a file of that size is read, not moved
// aside. (Reading a million items takes minutes in a sanitizer build, so the
// reader's side is the test above.)
TEST_F(StartupTest, StateFileOfAMillionDownloadsIsRead) {
  DownloadState one = default_download_state();
  DownloadItem& item = one.queue.emplace_back();
  item.id = "1-1";
  item.batch_id = "1";
  item.filename = "f";
  item.path = "/d";
  item.status = ItemStatus::queued;
  // Subtracting the size of an empty state takes the frame out, the opposite of the estimate
  // above: here the aim is a size a real file would at least reach.
  const std::uint64_t per_item =
      write_download_state(one).size() - write_download_state(default_download_state()).size();
  // Guards the test itself: with items of a few bytes the file would be too small to prove
  // anything. Above 250 bytes each, a million items pass 250 MB.
  ASSERT_GT(per_item, 250u);

  // resize_file needs an existing file, and put also creates the folder.
  put(state_path(), "");
  fs::resize_file(state_path(), per_item * 1'000'000);  // sparse: nothing is written
  // The file holds nothing but zero bytes, so it goes through the reading step alone;
  // load_saved_state would reject it as JSON.
  const auto text = files::read_saved_file(state_path());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), per_item * 1'000'000);
  EXPECT_TRUE(fs::exists(state_path()));
  EXPECT_FALSE(fs::exists(files::bad_file_path(state_path())));
}

// An unreadable file is kept as ".bad" so that the next save cannot destroy
// it; an older ".bad" gives way.
TEST_F(StartupTest, InvalidFilesAreMovedAsideAndDefaultsKept) {
  // Both texts are valid JSON of the wrong shape: tokens without an access token here, a null
  // queue below. The good values beside them, session id "s" and studio 3, must not be taken over,
  // as a load is all or nothing.
  const std::string bad_auth = R"({"sessionId":"s","tokens":{"expires_at":1}})";
  const std::string bad_state = "{\"queue\": null, \"studio_id\": 3}";
  put(auth_path(), bad_auth);
  put(state_path(), bad_state);
  put(files::bad_file_path(state_path()), "older");

  load_saved_state(state, home.path(), settings);

  EXPECT_EQ(state.auth.lock()->session_id, std::nullopt);
  EXPECT_EQ(state.downloads.lock()->studio_id, std::nullopt);
  EXPECT_FALSE(fs::exists(auth_path()));
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_EQ(get(files::bad_file_path(auth_path())), bad_auth);
  // The new bad file has replaced the one holding "older".
  EXPECT_EQ(get(files::bad_file_path(state_path())), bad_state);
}

// A status the program does not know makes the whole file unreadable.
TEST_F(StartupTest, AStateFileWithAnUnknownStatusIsMovedAside) {
  const std::string bad_state =
      R"({"studio_id":3,"failed":[)" + saved_item("1-e", "stopped") + "]}";
  put(state_path(), bad_state);

  load_saved_state(state, home.path(), settings);

  // Studio 3 is readable and comes before the bad item in the text, yet it is not applied: the
  // state changes after the whole file has been understood.
  EXPECT_EQ(state.downloads.lock()->studio_id, std::nullopt);
  EXPECT_TRUE(state.downloads.lock()->failed.empty());
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_EQ(get(files::bad_file_path(state_path())), bad_state);
}

// When the unreadable file cannot be moved aside (here a folder with
// something in it holds the ".bad" name), the file stays where it is and the
// failure is told on standard error with the system's text.
TEST_F(StartupTest, AnUnreadableFileThatCannotBeMovedAsideIsLogged) {
  put(auth_path(), "not json");
  // A file cannot be renamed onto a folder, which gives the EISDIR text expected below.
  fs::create_directories(files::bad_file_path(auth_path()) / "kept");

  ::testing::internal::CaptureStderr();
  load_saved_state(state, home.path(), settings);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(state.auth.lock()->session_id, std::nullopt);
  // The file is left unchanged under its own name, so its content can still be recovered by hand.
  EXPECT_EQ(get(auth_path()), "not json");
  // An exact match, so this is the one line logged: the state file, which is missing here, is no
  // cause for a message.
  EXPECT_EQ(log, "unreadable saved file left in place: cannot move " + auth_path().string() +
                     " to " + files::bad_file_path(auth_path()).string() + ": " +
                     std::strerror(EISDIR) + "\n");
}

TEST_F(StartupTest, TextThatIsNotJsonCountsAsInvalid) {
  put(auth_path(), "not json");
  // Calls the sign-in loader alone, which shows that moving the file aside does not depend on
  // load_saved_state.
  load_auth_file(state.auth, home.path(), /*admin_key_configured=*/true);
  EXPECT_EQ(state.auth.lock()->session_id, std::nullopt);
  EXPECT_TRUE(fs::exists(files::bad_file_path(auth_path())));
}

// Empty saved lists leave the live ones; everything else a load replaces.
TEST_F(StartupTest, LoadReplacesCountersAndKeepsLiveListsForEmptySavedLists) {
  {
    auto d = state.downloads.lock();
    d->queue = {DownloadItem{}};
    d->queue[0].id = "live";
    d->failed.emplace_back().id = "live-failed";
    d->active = {"running"};
    // The live studio id picks the file to load, here state-5.json, so it must be set before
    // load_state runs.
    d->studio_id = 5;
    d->download_path = "/old";
    d->completed_paths = {"/old/a"};
    d->total_bytes = 9;
    d->max_concurrent = 3;
  }
  // An empty object is a valid file: it has no lists, and its missing values count as unset or
  // zero.
  put(home.path() / ".vorlen-downloader" / "state-5.json", "{}");
  download::load_state(state.downloads, home.path());

  auto d = state.downloads.lock();
  ASSERT_EQ(d->queue.size(), 1u);
  EXPECT_EQ(d->queue[0].id, "live");
  EXPECT_EQ(d->failed.size(), 1u);
  EXPECT_EQ(d->active, std::vector<std::string>{"running"});
  // Studio 5 chose the file, but the file names no studio, so the id is cleared along with the
  // folder, the completed paths and the total.
  EXPECT_EQ(d->studio_id, std::nullopt);
  EXPECT_EQ(d->download_path, std::nullopt);
  EXPECT_TRUE(d->completed_paths.empty());
  EXPECT_EQ(d->total_bytes, 0u);
  // The limit is a setting of the running program and not part of the saved state, so a load
  // leaves it at 3.
  EXPECT_EQ(d->max_concurrent, 3u);
}

// An item with no key whose catalog id contains a slash takes that id as its key and loses its
// url. The id "42" has no slash and stays unchanged, and so does "a/b" once the item has a key of
// its own.
TEST(StateFile, RestoredItemsTakeTheirKeyFromASlashedCatalogId) {
  DownloadItem item;
  item.catalog_id = "studio/file.mp4";
  item.url = "https://x.example/f";
  DownloadItem fixed = download::normalize_restored_item(item);
  EXPECT_EQ(fixed.key, "studio/file.mp4");
  EXPECT_EQ(fixed.url, std::nullopt);

  item.catalog_id = "42";
  EXPECT_EQ(download::normalize_restored_item(item), item);
  item.catalog_id = "a/b";
  item.key = "k";
  EXPECT_EQ(download::normalize_restored_item(item), item);
}

TEST(StateFile, PathsWithAndWithoutHome) {
  EXPECT_EQ(download::state_file_path(fs::path("/h"), std::nullopt),
            fs::path("/h/.vorlen-downloader/state.json"));
  // Zero is an id like others: it gives "state-0.json", while no id at all gives "state.json".
  EXPECT_EQ(download::state_file_path(fs::path("/h"), 0),
            fs::path("/h/.vorlen-downloader/state-0.json"));
  // Without a home folder the paths are relative, so the files land in the working directory.
  EXPECT_EQ(download::state_file_path(std::nullopt, 12),
            fs::path(".vorlen-downloader/state-12.json"));
  EXPECT_EQ(auth_file_path(std::nullopt), fs::path(".vorlen-downloader-auth.json"));
  EXPECT_EQ(auth_file_path(fs::path("/h")), fs::path("/h/.vorlen-downloader-auth.json"));
}

// ---- files -----------------------------------------------------------------

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path path = dir.path() / "state.json";
  // Longer than the new text, so writing over it in place without cutting it would leave a visible
  // tail.
  put(path, "old content that is longer");
  ASSERT_TRUE(files::write_file_atomically(path, "new"));
  EXPECT_EQ(get(path), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

  // Empty text is a valid save and must empty the file, not be passed over as nothing to do.
  ASSERT_TRUE(files::write_file_atomically(path, ""));
  EXPECT_EQ(get(path), "");
}

// A disk that refuses the new copy (here a file-size limit, as the program
// runs with SIGXFSZ ignored) fails the save with the system's text; the old
// file stays whole and no copy is left.
TEST(Files, ARefusedSaveKeepsTheOldFile) {
  TempDir dir;
  fs::path path = dir.path() / "state.json";
  put(path, "old");
  // Lowers the limit for one scope and restores it in the destructor, so a later test in this
  // process is not affected.
  struct Limit {
    rlimit before{};
    // Runs before the constructor's body, so the signal is ignored by the time the limit drops.
    // With the default handling, a write past the limit would end the test process.
    void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    Limit() {
      ::getrlimit(RLIMIT_FSIZE, &before);
      rlimit low = before;
      // Just the soft limit is lowered; an ordinary process may raise it again up to the hard one,
      // which the destructor relies on.
      low.rlim_cur = 1000;
      ::setrlimit(RLIMIT_FSIZE, &low);
    }
    ~Limit() {
      ::setrlimit(RLIMIT_FSIZE, &before);
      // The signal handling comes back after the limit is raised, the reverse of the setup, so
      // there is no moment with a low limit and a deadly signal.
      std::signal(SIGXFSZ, handler);
    }
  };
  // Declared outside the block so that the checks, and the files and output they need, come after
  // the limit is lifted.
  Result<void> saved;
  {
    Limit limit;
    // 5000 bytes against a limit of 1000: the write can begin but not finish, which is how a full
    // disk behaves.
    saved = files::write_file_atomically(path, std::string(5000, 'x'));
  }
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("File too large"), std::string::npos)
      << saved.error().message;
  EXPECT_EQ(get(path), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(Files, SecretFileIsOwnerOnlyFromTheStart) {
  TempDir dir;
  fs::path path = dir.path() / "secret.json";
  put(path, "world readable before");
  // Starts from mode 0777, so a save that kept the old file's mode or wrote into the old file
  // would fail the check for 0600.
  fs::permissions(path, fs::perms::all);
  ASSERT_TRUE(files::write_file_atomically(path, "{}", files::kOwnerOnly));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, FailuresAreValues) {
  TempDir dir;
  auto missing = files::read_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);

  // A folder is an error of another kind than not_found, so a caller can tell "nothing saved yet"
  // from "there, but unreadable".
  auto not_a_file = files::read_file(dir.path());
  ASSERT_FALSE(not_a_file);
  EXPECT_NE(not_a_file.error().kind, ErrorKind::not_found);

  auto no_folder = files::write_file_atomically(dir.path() / "no" / "f.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_FALSE(no_folder.error().message.empty());
  // Writing does not create missing folders, so callers must make them first, as the clean-up test
  // below does.
  EXPECT_FALSE(fs::exists(dir.path() / "no"));

  // A missing saved file is an empty result, not an error, and no ".bad" file appears for it.
  EXPECT_EQ(files::read_saved_file(dir.path() / "none"), std::nullopt);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

// A save cut short leaves "<file>.tmp-<pid>-..." behind; the sign-in file's
// copy holds the session id. Start-up removes those of ended processes only.
TEST(StartupCleanup, TemporaryCopiesOfInterruptedSavesAreRemoved) {
  testing::TempDir home;
  // A child that has already exited supplies a process id known to be unused, which a made-up
  // number could not promise.
  const pid_t ended = ::fork();
  // _exit skips the exit handlers and buffered output the child copied from the test process; exit
  // would run them twice.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // The id counts as ended once the child has been waited for; until then the system still lists
  // it, and its copies would be kept.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = std::to_string(ended);
  // The parent of the test process is another process that is running meanwhile, so its copies
  // must be taken for those of a live writer.
  const std::string alive = std::to_string(::getppid());
  const fs::path state_dir = state_folder(home.path());
  fs::create_directories(state_dir);
  auto put = [](const fs::path& p) { ASSERT_TRUE(files::write_file_atomically(p, "x")); };
  const std::string auth = kAuthFileName;
  // One copy in the home folder and one in the state folder, with different numbers after the
  // process id, so both folders are swept and the id alone decides.
  const fs::path removed[] = {
      home.path() / (auth + ".tmp-" + dead + "-0-123"),
      state_dir / ("state_7.json.tmp-" + dead + "-3-9"),
  };
  const fs::path kept[] = {
      home.path() / (auth + ".tmp-" + alive + "-0-1"),   // a writer still running
      home.path() / ("notes.txt.tmp-" + dead + "-0-1"),  // not ours
      home.path() / (auth + ".tmp-x"),                   // not our form
      state_dir / ("state.json.tmp-" + alive + "-1-1"),
  };
  for (const auto& p : removed) put(p);
  for (const auto& p : kept) put(p);

  AppState state;
  // No saved file exists in this home, so the clean-up must run even when there is nothing to
  // load.
  load_saved_state(state, home.path(), ServiceSettings{});
  for (const auto& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace vorlen
