#pragma once
// Text rules of the planner: safe file and folder names, link slugs, quality
// words, media sizes, artwork extensions and the checks on catalog paths.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlen {

// Longest file or folder name the planner writes, in UTF-8 bytes.
inline constexpr std::size_t max_name_bytes = 200;
// Longest link slug, in UTF-8 bytes.
inline constexpr std::size_t max_slug_bytes = 100;

// Every character that is not a letter or digit (Alphabetic, or Nd/Nl/No) and
// not "-", "." or "_" becomes "_"; an ill-formed UTF-8 sequence counts as one
// such character.
[[nodiscard]] std::string replace_unsafe_chars(std::string_view text);

// One file or folder name: unsafe characters replaced, runs of "_" collapsed,
// "." and ".." become "_", any other leading "." gets a "_" before it (no
// hidden names), cut to 200 bytes at a character boundary. Never
// holds a separator, a control character or invalid UTF-8.
[[nodiscard]] std::string sanitize_name(std::string_view text);

// One component of a file list's path, kept as the studio wrote it (a mirror
// of the studio's folder tree) with only what is unsafe here mended: every
// control character (Cc) and ill-formed UTF-8 sequence becomes "_", and a
// leading "." gets a "_" before it (no hidden names; "." and ".." never pass
// unchanged). Not cut: a name the file system refuses fails its item there.
[[nodiscard]] std::string mend_written_name(std::string_view text);

// Keeps letters, digits, White_Space and "-"; drops everything else.
[[nodiscard]] std::string keep_slug_chars(std::string_view text);

// The title as it appears in a media link: slug characters only, words joined
// with "_", at most 100 bytes.
[[nodiscard]] std::string link_slug(std::string_view title);

// Longest prefix of at most `max_bytes` that ends at a character boundary.
[[nodiscard]] std::string cut_utf8(std::string_view text, std::size_t max_bytes);

// "h", "l", "m" as words; absent or empty is "unknown"; anything else as given.
[[nodiscard]] std::string quality_text(const std::optional<std::string>& quality);

// Byte count of a media's free `size` value; 0 when it holds none.
[[nodiscard]] std::uint64_t media_size(const std::optional<nlohmann::json>& size);

// "." and the extension of the path's last component, or ".jpg" without one.
[[nodiscard]] std::string artwork_extension(std::string_view artwork_path);

// True for one DNS label: 1 to 63 ASCII letters, digits or "-", not starting
// or ending with "-". A studio's site name must be one to build its links.
[[nodiscard]] bool is_host_label(std::string_view text);

// The components of a catalog path that stays below the folder it is joined
// to: "/" and "\" separate, empty and "." components are dropped. Nothing for
// an absolute path, a drive ("C:"), a UNC or device prefix, a ".." component,
// or a path without components. Components are returned raw.
[[nodiscard]] std::optional<std::vector<std::string>> relative_components(std::string_view path);

}  // namespace vorlen
