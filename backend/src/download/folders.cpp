#include "download/folders.h"

#include <functional>
#include <set>
#include <system_error>

#include "net/json_body.h"

namespace vorlen::download {
namespace fs = std::filesystem;

namespace {

bool is_valid_text(const std::string& name) { return net::lossy_text(name) == name; }

bool ends_with_part(const std::string& name) {
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

// `path` strictly below `folder`, judged on the normalised text.
bool strictly_below(const fs::path& folder, const fs::path& path) {
  const fs::path base = folder.lexically_normal();
  const fs::path p = path.lexically_normal();
  if (base.empty() || !p.is_absolute() || !base.is_absolute()) return false;
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    if (b->empty()) continue;  // a trailing separator
    if (q == p.end() || *q != *b) return false;
  }
  for (; q != p.end(); ++q) {
    if (!q->empty() && *q != "." && *q != "..") return true;
  }
  return false;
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
      if (!is_valid_text(name) || ends_with_part(name)) continue;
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
    const fs::path studio = fs::path(download_folder) / studio_url;
    std::error_code studio_error;
    (void)fs::status(studio, studio_error);
    if (!studio_error) {
      studio_exists = true;
      stats = scan_folder_stats(studio);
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
  const fs::path base = download_folder.lexically_normal();
  std::size_t deleted = 0;
  std::set<fs::path, std::greater<>> parents;  // deepest first
  for (const auto& file : files) {
    const fs::path path = fs::path(file).lexically_normal();
    if (!strictly_below(base, path)) continue;
    std::error_code ec;
    if (fs::remove(path, ec)) ++deleted;
    parents.insert(path.parent_path());
  }
  // Deepest first, so a folder emptied by its emptied children goes too.
  for (const fs::path& parent : parents) {
    for (fs::path folder = parent; strictly_below(base, folder); folder = folder.parent_path()) {
      std::error_code ec;
      if (!fs::is_empty(folder, ec) || ec) break;
      if (!fs::remove(folder, ec)) break;  // removes an empty folder only
    }
  }
  return deleted;
}

}  // namespace vorlen::download
