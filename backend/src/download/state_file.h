#pragma once
// The saved download state: one file per studio in the program's folder in
// the home folder, and "state.json" for the state of no studio.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "records/download_records.h"
#include "state/app_state.h"
#include "state/state_folder.h"

namespace vorlen::download {

// "state.json" for no studio, "state-{id}.json" otherwise (id 0 included).
[[nodiscard]] std::filesystem::path state_file_path(
    const std::optional<std::filesystem::path>& home, std::optional<std::uint64_t> studio_id);

// An item saved without a key but with a catalog id holding "/" (a storage
// key) gets that id as its key and loses its url.
[[nodiscard]] DownloadItem normalize_restored_item(DownloadItem item);
// Restored queue: each item "queued", then normalized; order kept.
[[nodiscard]] std::vector<DownloadItem> requeue_restored_items(std::vector<DownloadItem> items);
// Restored failed list: each item normalized, status and error kept.
[[nodiscard]] std::vector<DownloadItem> normalize_restored_items(std::vector<DownloadItem> items);

// Copies the saved fields of the live state into `out`, all but the queue,
// the completed paths and the time stamp, which a save writes its own way.
void copy_saved_fields(const DownloadManagerState& live, DownloadState& out);

// Puts a saved state into the live one (the caller holds the download lock):
// studio, folder, completed paths and the three counters always; queue and
// failed only when the saved list is not empty. Active, the limits and the
// flags stay as they are.
void restore_download_state(DownloadManagerState& live, DownloadState saved);

// Reads the state file at `path`, with each saved item's planned folder
// pinned. Nothing when it is missing; an unreadable or invalid one reads as
// nothing and is moved aside as ".bad". Reports nothing.
[[nodiscard]] std::optional<DownloadState> read_state_file(
    const std::optional<std::filesystem::path>& home, const std::filesystem::path& path);

// Loads the state file of the live studio id (read_state_file, then
// restore_download_state).
void load_state(Locked<DownloadManagerState>& downloads,
                const std::optional<std::filesystem::path>& home);

}  // namespace vorlen::download
