#pragma once
// The part file: the name a file has while it downloads, its own name and
// ".part" in the same folder. The planner keeps that name free for every
// target, the transfer writes there, and the folder check passes it by.

#include <filesystem>
#include <string_view>

namespace vorlen {

inline constexpr std::string_view kPartSuffix = ".part";

// "<target>.part".
[[nodiscard]] inline std::filesystem::path part_path_of(const std::filesystem::path& target) {
  std::filesystem::path part = target;
  part += kPartSuffix;
  return part;
}

// The name is a part file's.
[[nodiscard]] inline bool is_part_name(std::string_view name) {
  return name.ends_with(kPartSuffix);
}

}  // namespace vorlen
