#pragma once
// The download folder as the user typed it, and the targets below it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/download_records.h"

namespace vorlen::download {

// "~" alone is the home folder, and "~/rest" the home folder joined with
// rest. Anything else ("~user", "~\\x", "a/~") comes back unchanged, and so
// does every path when there is no home folder.
[[nodiscard]] std::string expand_tilde(std::string_view path,
                                       const std::optional<std::filesystem::path>& home);

// True when `target` names something strictly below `folder`, judged on the
// text alone ("." and ".." resolved, links not followed). Absolute and
// relative folders alike; this one rule decides what may be downloaded,
// moved aside or deleted.
[[nodiscard]] bool lies_below(std::string_view folder, std::string_view target);

// The components that lead from `folder` down to `target` by the rule of
// lies_below ("/dl", "/dl/S/./v" gives "S", "v"), or nothing when `target`
// does not lie strictly below `folder`.
[[nodiscard]] std::optional<std::vector<std::string>> parts_below(std::string_view folder,
                                                                  std::string_view target);

// "{folder}/{name}": how the program joins a folder and what lies in it
// (a file's target is "{path}/{filename}"), as text, with no path parsing.
[[nodiscard]] std::string join_path(std::string_view folder, std::string_view name);

// "{path}/{filename}": where the item's file ends up, and what
// completed_paths records for it.
[[nodiscard]] std::string item_target(const DownloadItem& item);

// A file or folder of that name exists (links followed): a download is
// already there, or a remembered one is not gone.
[[nodiscard]] bool something_exists_at(const std::string& path);

// One plain file or folder name: not empty, not "." or "..", no "/".
[[nodiscard]] bool is_plain_name(std::string_view name);

// The target folder "{folder}/{planned}" of a planned file, or nothing when
// the file "{folder}/{planned}/{filename}" would not lie below the folder or
// the name is not one plain component.
[[nodiscard]] std::optional<std::string> target_folder_below(std::string_view folder,
                                                             std::string_view planned,
                                                             std::string_view filename);

}  // namespace vorlen::download
