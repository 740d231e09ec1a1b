#include "download/folders.h"

#include <optional>
#include <set>
#include <system_error>

#include "base/text.h"
#include "catalog/planner.h"
#include "download/beneath.h"
#include "download/paths.h"
#include "records/part_file.h"

namespace vorlen::download {
namespace fs = std::filesystem;

namespace {

bool is_valid_text(const std::string& name) { return lossy_text(name) == name; }

// "{root}/{a}/{b}..." for the first `count` components.
fs::path join_parts(const fs::path& root, const std::vector<std::string>& parts,
                    std::size_t count) {
  fs::path folder = root;
  for (std::size_t i = 0; i < count; ++i) folder /= parts[i];
  return folder;
}

}  // namespace

FolderStats scan_folder_stats(const fs::path& folder) {
  FolderStats stats;
  std::vector<fs::path> to_visit{folder};
  while (!to_visit.empty()) {
    const fs::path current = std::move(to_visit.back());
    to_visit.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code kind_error;
      const fs::file_status link_status = entry.symlink_status(kind_error);
      if (!kind_error && fs::is_directory(link_status)) {
        to_visit.push_back(entry.path());
        continue;
      }
      if (!kind_error && fs::is_symlink(link_status)) {
        std::error_code target_error;
        if (fs::is_directory(entry.status(target_error))) continue;  // not followed
      }
      const std::string name = entry.path().filename().string();
      if (!is_valid_text(name) || is_part_name(name)) continue;
      ++stats.files;
      std::error_code size_error;
      const std::uintmax_t size = fs::file_size(entry.path(), size_error);
      if (!size_error) stats.bytes += size;
    }
  }
  return stats;
}

nlohmann::ordered_json check_folder(const std::string& download_folder,
                                    const std::string& studio_url) {
  std::error_code ec;
  (void)fs::status(download_folder, ec);
  const bool exists = !ec;
  bool studio_exists = false;
  FolderStats stats;
  if (!studio_url.empty()) {
    // The planner's name for the studio's folder: the service's text as it
    // stands could be "/" or ".." and send the walk over the whole disk.
    CatalogStudio named;
    named.url = studio_url;
    const fs::path studio = fs::path(download_folder) / studio_folder_name(named);
    // Not followed when it is a link: below the download folder no link is,
    // and one could lead the walk anywhere.
    std::error_code studio_error;
    const fs::file_status found = fs::symlink_status(studio, studio_error);
    if (!studio_error && fs::exists(found)) {
      studio_exists = true;
      if (!fs::is_symlink(found)) stats = scan_folder_stats(studio);
    }
  }
  nlohmann::ordered_json reply;
  reply["exists"] = exists;
  reply["file_count"] = stats.files;
  reply["studio_folder_exists"] = studio_exists;
  reply["total_bytes"] = stats.bytes;
  return reply;
}

std::size_t delete_downloaded_files(const fs::path& download_folder,
                                    const std::vector<std::string>& files) {
  const std::string base = download_folder.string();
  std::size_t deleted = 0;
  // The folders of the deleted files, as their components below the base.
  std::set<std::vector<std::string>> parents;
  for (const auto& file : files) {
    std::optional<std::vector<std::string>> parts = parts_below(base, file);
    if (!parts) continue;
    const std::size_t depth = parts->size() - 1;
    auto folder = open_folder_beneath(download_folder, join_parts(download_folder, *parts, depth),
                                      Missing::fail);
    if (!folder) continue;  // gone, or behind a link: nothing there is ours to delete
    if (unlink_at(folder->get(), parts->back()) == 0) ++deleted;
    parts->pop_back();
    parents.insert(std::move(*parts));
  }
  // Deepest first, so a folder emptied by its emptied children goes too.
  // Only an empty folder is removed, and a link is never one.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    for (std::size_t depth = it->size(); depth > 0; --depth) {
      auto above = open_folder_beneath(download_folder, join_parts(download_folder, *it, depth - 1),
                                       Missing::fail);
      if (!above || unlink_at(above->get(), (*it)[depth - 1], true) != 0) break;
    }
  }
  return deleted;
}

}  // namespace vorlen::download
