/*
 * Maps the live download state to its saved form and back, and finds the file for a studio.
 * Loading reads and parses the file, pins folders on items that lack one, repairs old items and
 * then overwrites the live state. Saving takes only the plain fields, active and failed from here;
 * the snapshot code gathers the queue and the completed paths itself. Both directions walk one
 * field list, so they cannot drift apart.
 */
#include "download/state_file.h"

#include <string>

#include "base/files.h"
#include "download/paths.h"

namespace vorlen::download {
namespace {

// Items saved before each one kept its own folder were planned under the
// folder saved with them: they keep it, so a later change of the setting
// does not move them.
void pin_planned_folder(DownloadState& saved, const std::optional<std::filesystem::path>& home) {
  if (!saved.download_path) return;
  const std::string folder = expand_tilde(*saved.download_path, home);
  for (auto* list : {&saved.queue, &saved.failed}) {
    for (DownloadItem& item : *list) {
      // An item that already has its own folder keeps it, even when the saved download path
      // differs.
      if (!item.download_folder) item.download_folder = folder;
    }
  }
}

// The saved fields that stand in the live state as they are in the file,
// each as its live member and its saved one: a save copies them out, a load
// puts them back.
template <class Fn>
void for_each_plain_field(Fn&& fn) {
  fn(&DownloadManagerState::studio_id, &DownloadState::studio_id);
  fn(&DownloadManagerState::download_path, &DownloadState::download_path);
  fn(&DownloadManagerState::bytes_downloaded, &DownloadState::bytes_downloaded);
  fn(&DownloadManagerState::completed_bytes, &DownloadState::completed_bytes);
  fn(&DownloadManagerState::total_bytes, &DownloadState::total_bytes);
}

}  // namespace

void copy_saved_fields(const DownloadManagerState& live, DownloadState& out) {
  for_each_plain_field(
      [&](auto live_field, auto saved_field) { out.*saved_field = live.*live_field; });
  out.active = live.active;
  out.failed = live.failed;
}

std::optional<DownloadState> read_state_file(const std::optional<std::filesystem::path>& home,
                                             const std::filesystem::path& path) {
  std::optional<std::string> text = files::read_saved_file(path);
  if (!text) return std::nullopt;
  auto saved = parse_download_state(*text);
  if (!saved) {
    // Text that does not parse is moved away from this path, where the next save would rename a
    // new file over it; the caller sees the same empty result as for a file that could not be
    // read.
    files::move_to_bad_file(path);
    return std::nullopt;
  }
  pin_planned_folder(*saved, home);
  return std::move(*saved);
}

std::filesystem::path state_file_path(const std::optional<std::filesystem::path>& home,
                                      std::optional<std::uint64_t> studio_id) {
  // Studio 7 gives state-7.json; without a studio the name is state.json.
  return state_folder(home) /
         (studio_id ? "state-" + std::to_string(*studio_id) + ".json" : std::string("state.json"));
}

DownloadItem normalize_restored_item(DownloadItem item) {
  // An item without a key whose catalog id contains a slash, such as "a/b", takes that id as its
  // key and loses its saved url. Other items pass unchanged, so a second run does nothing.
  if (!item.key && item.catalog_id && item.catalog_id->find('/') != std::string::npos) {
    item.key = item.catalog_id;
    item.url.reset();
  }
  return item;
}

std::vector<DownloadItem> requeue_restored_items(std::vector<DownloadItem> items) {
  for (DownloadItem& item : items) {
    item.status = ItemStatus::queued;
    item = normalize_restored_item(std::move(item));
  }
  return items;
}

std::vector<DownloadItem> normalize_restored_items(std::vector<DownloadItem> items) {
  for (DownloadItem& item : items) item = normalize_restored_item(std::move(item));
  return items;
}

void restore_download_state(DownloadManagerState& live, DownloadState saved) {
  for_each_plain_field(
      [&](auto live_field, auto saved_field) { live.*live_field = std::move(saved.*saved_field); });
  live.completed_paths = std::move(saved.completed_paths);
  // An empty saved list leaves the live one as it is, unlike completed_paths, which is replaced
  // even when empty. The saved active list is not restored: a snapshot puts running items at the
  // head of the queue instead.
  if (!saved.failed.empty()) live.failed = normalize_restored_items(std::move(saved.failed));
  if (!saved.queue.empty()) {
    std::vector<DownloadItem> restored = requeue_restored_items(std::move(saved.queue));
    live.queue.replace(DownloadQueue::Items(std::make_move_iterator(restored.begin()),
                                            std::make_move_iterator(restored.end())));
  }
}

void load_state(Locked<DownloadManagerState>& downloads,
                const std::optional<std::filesystem::path>& home) {
  // This guard ends with the statement, so the file is read and parsed without the lock, which is
  // taken again only to put the result in.
  const std::optional<std::uint64_t> studio_id = downloads.lock()->studio_id;
  std::optional<DownloadState> saved = read_state_file(home, state_file_path(home, studio_id));
  if (saved) restore_download_state(*downloads.lock(), std::move(*saved));
}

}  // namespace vorlen::download
