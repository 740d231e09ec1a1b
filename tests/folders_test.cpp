// The folder walks on disk: counting a studio folder, the page's folder
// check, and deleting what a job downloaded while everything else stays.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "download/folders.h"
#include "support/temp_dir.h"

namespace vorlen::download {
namespace {

namespace fs = std::filesystem;
using download::FolderStats;
using testing::TempDir;

void put(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(ScanFolderStats, CountsFilesAndSkipsPartsLinksAndCycles) {
  TempDir dir;
  const fs::path root = dir.path() / "studio";
  put(root / "a.mp4", 10);
  put(root / "b.mp4.part", 5);
  put(root / "sub" / "c.jpg", 7);
  put(root / "sub" / ".part", 3);                             // the whole name is ".part"
  put(root / "sub" / "D.PART", 2);                            // capitals count
  put(root / std::string("bad\xff"), 4);                      // not valid text
  fs::create_symlink(root, root / "sub" / "loop");            // a cycle
  fs::create_symlink(root / "a.mp4", root / "link-to-file");  // counted: it is not a folder
  fs::create_symlink(root / "gone", root / "dangling");       // cannot be queried: 0 bytes
  EXPECT_EQ(download::scan_folder_stats(root), (FolderStats{5, 29}));
  EXPECT_EQ(download::scan_folder_stats(dir.path() / "missing"), (FolderStats{0, 0}));
  EXPECT_EQ(download::scan_folder_stats(root / "a.mp4"), (FolderStats{0, 0}));
}

TEST(ScanFolderStats, DeepTreeDoesNotExhaustTheStack) {
  TempDir dir;
  fs::path deep = dir.path();
  std::string relative;
  for (int i = 0; i < 300; ++i) relative += "d/";
  deep /= relative;
  put(deep / "f", 1);
  EXPECT_EQ(download::scan_folder_stats(dir.path()), (FolderStats{1, 1}));
}

TEST(CheckFolder, Table) {
  TempDir dir;
  const std::string home = dir.path().string();
  put(dir.path() / "dl" / "studio" / "x.mp4", 10);
  put(dir.path() / "dl" / "studio" / "x.part", 10);
  put(dir.path() / "dl" / "flat", 3);
  put(dir.path() / "file", 3);
  put(dir.path() / "dl" / "_" / "y.mp4", 4);  // the planner's folder for "/" or ".."
  put(dir.path() / "elsewhere" / "z.mp4", 6);
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "dl" / "linked");
  struct Case {
    std::string folder, studio;
    const char* reply;
  };
  for (const auto& c : std::vector<Case>{
           {home + "/dl", "studio",
            R"({"exists":true,"file_count":1,"studio_folder_exists":true,"total_bytes":10})"},
           {home + "/dl", "",
            R"({"exists":true,"file_count":0,"studio_folder_exists":false,"total_bytes":0})"},
           {home + "/dl", "none",
            R"({"exists":true,"file_count":0,"studio_folder_exists":false,"total_bytes":0})"},
           {home + "/dl", "flat",
            R"({"exists":true,"file_count":0,"studio_folder_exists":true,"total_bytes":0})"},
           {home + "/file", "",
            R"({"exists":true,"file_count":0,"studio_folder_exists":false,"total_bytes":0})"},
           {home + "/nope", "studio",
            R"({"exists":false,"file_count":0,"studio_folder_exists":false,"total_bytes":0})"},
           // The service's text names a folder the way the planner names it:
           // never the whole disk, never the folder above.
           {home + "/dl", "/",
            R"({"exists":true,"file_count":1,"studio_folder_exists":true,"total_bytes":4})"},
           {home + "/dl", "..",
            R"({"exists":true,"file_count":1,"studio_folder_exists":true,"total_bytes":4})"},
           {home + "/dl", "../dl",
            R"({"exists":true,"file_count":0,"studio_folder_exists":false,"total_bytes":0})"},
           // A studio folder that is a link is not walked: it could lead
           // anywhere, the whole disk included.
           {home + "/dl", "linked",
            R"({"exists":true,"file_count":0,"studio_folder_exists":true,"total_bytes":0})"},
       }) {
    EXPECT_EQ(download::check_folder(c.folder, c.studio).dump(), c.reply) << c.folder << c.studio;
  }
}

// Only what the job wrote goes; a file of the user's beside it, a folder of
// the same name elsewhere and anything outside the download folder stay.
TEST(DeleteDownloadedFiles, DeletesOnlyTheJobsFilesAndFoldersItEmpties) {
  TempDir dir;
  const fs::path dl = dir.path() / "dl";
  put(dl / "Studio" / "v" / "a.mp4", 5);
  put(dl / "Studio" / "v" / "b.mp4.part", 5);
  put(dl / "Documents" / "c.mp4", 5);
  put(dl / "Documents" / "letter.txt", 5);  // the user's own: keeps its folder
  put(dir.path() / "dl-other" / "x.mp4", 5);
  put(dir.path() / "outside.mp4", 5);
  const std::vector<std::string> files = {
      (dl / "Studio" / "v" / "a.mp4").string(),     (dl / "Studio" / "v" / "b.mp4.part").string(),
      (dl / "Documents" / "c.mp4").string(),
      (dir.path() / "dl-other" / "x.mp4").string(),  // a sibling sharing the prefix
      (dl / ".." / "outside.mp4").string(),         (dl / "Studio" / "never-written.mp4").string(),
  };
  EXPECT_EQ(download::delete_downloaded_files(dl, files), 3u);
  EXPECT_FALSE(fs::exists(dl / "Studio"));
  EXPECT_TRUE(fs::exists(dl));
  EXPECT_TRUE(fs::exists(dl / "Documents" / "letter.txt"));
  EXPECT_FALSE(fs::exists(dl / "Documents" / "c.mp4"));
  EXPECT_TRUE(fs::exists(dir.path() / "dl-other" / "x.mp4"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside.mp4"));
}

}  // namespace
}  // namespace vorlen::download
