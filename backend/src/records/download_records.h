#pragma once
// One file to download, and the saved form of the download engine's state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vorlen {

// The earliest moment a retried item may start again (steady clock); empty:
// at once. Held in memory only: it is never saved and is no part of the
// item's value (two items differing only in it are equal).
struct RetryWait {
  std::optional<std::chrono::steady_clock::time_point> until;
  bool operator==(const RetryWait&) const { return true; }
};

// Where an item stands. Saved as its name: "queued", "downloading", ...
enum class ItemStatus { queued, downloading, paused, retrying, completed, failed };

struct DownloadItem {
  std::string id;  // "{batch_id}-{catalog_id}"
  std::optional<std::string> catalog_id;
  std::string batch_id;
  std::optional<std::string> key;  // storage key: the link is looked up by it
  std::optional<std::string> url;  // direct link
  std::string filename;
  std::string path;        // folder receiving the file
  std::uint64_t size = 0;  // 0 while unknown
  std::uint64_t downloaded = 0;
  ItemStatus status = ItemStatus::queued;
  std::uint32_t retries = 0;
  std::uint32_t max_retries = 0;
  std::optional<std::string> error;
  // The download folder (tilde expanded) the item was planned under: it
  // stays the item's folder when the setting changes. Absent in items saved
  // before it was kept; the setting stands in for it then.
  std::optional<std::string> download_folder;
  RetryWait wait;  // set by a retry; the scheduler passes the item by until then
  bool operator==(const DownloadItem&) const = default;
};

struct DownloadState {
  std::vector<DownloadItem> queue;
  std::vector<std::string> active;
  std::vector<DownloadItem> failed;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t timestamp = 0;
  std::unordered_set<std::string> completed_paths;
  std::optional<std::uint64_t> studio_id;
  std::optional<std::string> download_path;
  bool operator==(const DownloadState&) const = default;
};

// No studio, empty lists and set, counters 0, no download folder.
[[nodiscard]] DownloadState default_download_state();

// The state file's text: pretty, every key, no final line break.
// completed_paths is listed sorted, so equal states give equal files.
[[nodiscard]] std::string write_download_state(const DownloadState& state);

// The same text in parts, for a saver that takes the queue in steps and
// writes as it goes: `rest` gives every field but the queue and the completed
// paths; `queue` holds the items' texts (append_saved_item) in order, and
// `completed_paths` the paths in the order to list them (sorting a large set
// at every save would cost a third of the save). `sink` receives the text in
// pieces of about 1 MiB; when it returns false, writing stops there.
void write_download_state(const DownloadState& rest, std::span<const std::string_view> queue,
                          std::span<const std::string_view> completed_paths,
                          const std::function<bool(std::string_view)>& sink);

// One item's text as a saved list holds it.
void append_saved_item(std::string& out, const DownloadItem& item);

// Reads the whole text of a state file; keys it lacks keep their defaults.
[[nodiscard]] tl::expected<DownloadState, std::string> parse_download_state(std::string_view text);

}  // namespace vorlen
