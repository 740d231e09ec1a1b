#pragma once
// What the folder commands do on disk: count what a studio folder already
// holds, answer the page's folder check, and delete what a job downloaded.
// Paths here are already expanded (no leading "~").

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlen::download {

struct FolderStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const FolderStats&) const = default;
};

// Files below `folder` and their sizes, ".part" files and names that are not
// valid text passed over. Links to folders are not followed and the walk
// keeps its own list of folders to visit, so a cycle or a very deep tree
// cannot hang it or exhaust the stack. A folder that cannot be listed is empty.
[[nodiscard]] FolderStats scan_folder_stats(const std::filesystem::path& folder);

// The reply of the folder check: "exists", "file_count",
// "studio_folder_exists", "total_bytes", in this order. The studio folder is
// the one the planner gives the studio's file list (studio_folder_name), so
// a site name such as "/" or ".." never leads out of the download folder.
[[nodiscard]] nlohmann::ordered_json check_folder(const std::string& download_folder,
                                                  const std::string& studio_url);

// Deletes `files` that lie below `download_folder` (lies_below: relative
// folders too), then every folder below it that this leaves empty. Below
// the download folder no link is followed (download/beneath.h): a link is
// deleted as a link, and nothing behind a linked folder is touched. Nothing
// outside the download folder and no folder that still holds anything is
// touched. Failures are ignored. Returns how many files were deleted.
std::size_t delete_downloaded_files(const std::filesystem::path& download_folder,
                                    const std::vector<std::string>& files);

}  // namespace vorlen::download
