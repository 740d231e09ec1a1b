#pragma once
// The program's own folder in the home folder: the saved download states
// live there, and the lock that keeps a second program off the same home.

#include <filesystem>
#include <optional>

namespace vorlen {

inline constexpr const char* kStateFolderName = ".vorlen-downloader";

// ".vorlen-downloader" in the home folder (in the current folder without one).
[[nodiscard]] std::filesystem::path state_folder(const std::optional<std::filesystem::path>& home);

}  // namespace vorlen
