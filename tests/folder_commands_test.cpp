// The folder commands through the dispatcher, as the page calls them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "download/state_file.h"
#include "support/command_harness.h"

namespace vorlen::download {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;

// Exercises the folder commands end to end: each test builds a small file tree below the harness's
// home, sends a command by name, and compares the answer text, the shared download state and what
// is left on disk. The clearing tests first write the job into that state by hand, finished files
// in completed_paths and a waiting item in the queue, because those two lists tell clear_files
// what the job owns. That setup sits in its own block so the lock is released before the command
// needs the same state.
void put(const fs::path& path, std::size_t bytes = 1) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(FolderCommands, SetDownloadPathStoresAsSentAndSaves) {
  // An empty path is accepted and kept as it is, and the command itself writes the state file,
  // with no separate save.
  CommandHarness h;
  auto answer = h.call("set_download_path", {{"downloadPath", ""}});
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->text, "true");
  EXPECT_EQ(h.state().downloads.lock()->download_path, "");
  EXPECT_TRUE(fs::exists(state_file_path(h.home(), std::nullopt)));
}

TEST(FolderCommands, CheckDownloadPathExpandsTheHomeFolder) {
  CommandHarness h;
  put(h.home() / "dl" / "s7" / "a.mp4", 10);
  // The unfinished file must stay out of both figures: with it the answer would be 2 files and 20
  // bytes instead of 1 and 10.
  put(h.home() / "dl" / "s7" / "b.mp4.part", 10);
  auto answer = h.call("check_download_path", {{"downloadPath", "~/dl"}, {"studioUrl", "s7"}});
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->text,
            R"({"exists":true,"file_count":1,"studio_folder_exists":true,"total_bytes":10})");
}

// Drops the callback uncalled: the unnamed parameter is destroyed when pick_folder returns, so the
// command has to answer without a choice.
class SilentPicker : public testing::RecordingShell {
 public:
  void pick_folder(const std::string&, FolderChosen) override {}  // never calls back
};

TEST(FolderCommands, SelectFolderAnswersFromTheDialog) {
  CommandHarness h;
  h.shell().folder_choice = "/home/u/Videos";
  EXPECT_EQ(h.call("select_folder")->text, "\"/home/u/Videos\"");
  EXPECT_EQ(h.shell().picker_titles().at(0), "Select Download Location");
  // An empty choice stands for a dismissed dialog, which is a success answering null; only a
  // callback that never runs is an error.
  h.shell().folder_choice.reset();
  auto dismissed = h.call("select_folder");
  EXPECT_TRUE(dismissed->ok);
  EXPECT_EQ(dismissed->text, "null");
  h.context().app.shell = std::make_shared<SilentPicker>();
  auto lost = h.call("select_folder");
  EXPECT_FALSE(lost->ok);
  EXPECT_EQ(lost->text, "Dialog cancelled");
}

// Only what the job wrote goes: a file of the user's in the same folder,
// and the folder holding it, stay.
TEST(FolderCommands, ClearFilesDeletesTheJobsFilesOnly) {
  CommandHarness h;
  const fs::path dl = h.home() / "dl";
  put(dl / "S" / "v" / "a.mp4");
  put(dl / "S" / "w" / "b.mp4.part");
  // In neither list of the job, so it must survive, and it keeps S from being removed as an empty
  // folder.
  put(dl / "S" / "mine.txt");
  put(h.home() / "outside.mp4");
  {
    auto d = h.state().downloads.lock();
    d->download_path = "~/dl";
    // outside.mp4 is listed as completed yet lies outside the download folder, so being listed is
    // not enough to be deleted. The listed paths are absolute while download_path still has its
    // tilde, so the two match only once the tilde is expanded.
    d->completed_paths = {(dl / "S" / "v" / "a.mp4").string(), (h.home() / "outside.mp4").string()};
    DownloadItem queued;
    queued.id = "b";
    // The queue holds the final name; the file on disk is b.mp4.part, which clearing has to derive
    // from it.
    queued.filename = "b.mp4";
    queued.path = (dl / "S" / "w").string();
    d->queue.push_back(queued);
  }
  // Sent for its side effect: it saves the state file, so that its absence after clearing proves
  // something.
  ASSERT_TRUE(h.call("set_download_path", {{"downloadPath", "~/dl"}})->ok);
  const fs::path state_file = state_file_path(h.home(), std::nullopt);
  ASSERT_TRUE(fs::exists(state_file));

  auto answer = h.call("clear_files");
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_FALSE(fs::exists(dl / "S" / "v"));
  EXPECT_FALSE(fs::exists(dl / "S" / "w"));
  EXPECT_TRUE(fs::exists(dl / "S" / "mine.txt"));
  EXPECT_TRUE(fs::exists(h.home() / "outside.mp4"));
  EXPECT_FALSE(fs::exists(state_file));
  auto d = h.state().downloads.lock();
  EXPECT_TRUE(d->queue.empty());
  EXPECT_TRUE(d->completed_paths.empty());
  // Clearing empties the job but keeps the chosen folder, still spelled with its tilde.
  EXPECT_EQ(d->download_path, "~/dl");
}

// A download folder given relative to the current folder is the same
// folder for clearing as for downloading: its files go.
TEST(FolderCommands, ClearFilesWithARelativeDownloadFolder) {
  CommandHarness h;
  const fs::path dl = h.home() / "dl";
  const std::string relative = fs::relative(dl, fs::current_path()).string();
  ASSERT_TRUE(fs::path(relative).is_relative());
  put(dl / "S" / "v" / "a.mp4");
  put(dl / "S" / "v" / "b.mp4.part");
  {
    auto d = h.state().downloads.lock();
    d->download_path = relative;
    // The job's paths carry the same relative prefix as download_path, so both have to be resolved
    // against the current folder before they are compared.
    d->completed_paths = {relative + "/S/v/a.mp4"};
    DownloadItem queued;
    queued.id = "b";
    queued.filename = "b.mp4";
    queued.path = relative + "/S/v";
    d->queue.push_back(queued);
  }
  ASSERT_TRUE(h.call("clear_files")->ok);
  EXPECT_FALSE(fs::exists(dl / "S"));
  // Emptied folders go up to S, but the download folder itself stays.
  EXPECT_TRUE(fs::exists(dl));
}

// Clearing never deletes through a link below the download folder: a
// linked studio folder and a linked file go as links, what they lead to stays.
TEST(FolderCommands, ClearFilesFollowsNoLink) {
  CommandHarness h;
  const fs::path dl = h.home() / "dl";
  const fs::path outside = h.home() / "outside";
  put(outside / "S" / "v" / "a.mp4");
  put(outside / "S" / "v" / "b.mp4.part");
  put(outside / "keep.mp4");
  fs::create_directories(dl / "T" / "w");
  fs::create_directory_symlink(outside / "S", dl / "S");
  fs::create_symlink(outside / "keep.mp4", dl / "T" / "w" / "c.mp4");
  {
    auto d = h.state().downloads.lock();
    d->download_path = dl.string();
    // Both paths lie below dl by their text, but the first passes through the linked folder S and
    // the second is itself a link, so a check of the text alone would not protect the targets.
    d->completed_paths = {(dl / "S" / "v" / "a.mp4").string(), (dl / "T" / "w" / "c.mp4").string()};
    DownloadItem queued;
    queued.id = "b";
    queued.filename = "b.mp4";
    queued.path = (dl / "S" / "v").string();
    d->queue.push_back(queued);
  }
  ASSERT_TRUE(h.call("clear_files")->ok);
  EXPECT_TRUE(fs::exists(outside / "S" / "v" / "a.mp4"));
  EXPECT_TRUE(fs::exists(outside / "S" / "v" / "b.mp4.part"));
  EXPECT_TRUE(fs::exists(outside / "keep.mp4"));
  // symlink_status does not follow a link, so even a dangling one left at T would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dl / "T")));
}

}  // namespace
}  // namespace vorlen::download
