#pragma once
// The download folder as the user typed it, and the targets below it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlen {

// "~" alone is the home folder, and "~/rest" the home folder joined with
// rest. Anything else ("~user", "~\\x", "a/~") comes back unchanged, and so
// does every path when there is no home folder.
[[nodiscard]] std::string expand_tilde(std::string_view path,
                                       const std::optional<std::filesystem::path>& home);

// True when `target` names something strictly below `folder`, judged on the
// text alone ("." and ".." resolved, links not followed).
[[nodiscard]] bool lies_below(std::string_view folder, std::string_view target);

// The target folder "{folder}/{planned}" of a planned file, or nothing when
// the file "{folder}/{planned}/{filename}" would not lie below the folder or
// the name is not one plain component.
[[nodiscard]] std::optional<std::string> target_folder_below(std::string_view folder,
                                                             std::string_view planned,
                                                             std::string_view filename);

}  // namespace vorlen
