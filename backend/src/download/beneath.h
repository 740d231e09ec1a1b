#pragma once
// Reaching files below the download folder without following a link.
//
// The download folder itself is opened as the user named it (it may be a
// link). Every folder below it is opened one component at a time, relative
// to the folder above, with O_NOFOLLOW | O_DIRECTORY, and every file
// relative to its folder's descriptor with O_NOFOLLOW. A symbolic link
// anywhere below the download folder therefore stops the walk ("Too many
// levels of symbolic links") instead of leading elsewhere, and a folder
// swapped for a link after it was opened changes nothing for the holder of
// the descriptor: there is no window between the check and the use.
//
// Errors are errno values; error_text() gives the system's words for them.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "base/unique_fd.h"

namespace vorlen::download {

// The system's description of an errno value ("Too many levels of symbolic links").
[[nodiscard]] std::string error_text(int error);

enum class Missing {
  fail,    // a missing folder is an error (ENOENT)
  create,  // missing folders are made, and a regular file standing where a
           // folder must be is moved aside to "<name>.__moved" (or
           // "<name>.__moved-N" when that is taken)
};

// Opens `folder` as a directory. It must be `root` itself or lie below it
// (lies_below), else EINVAL. `root` is opened following links and, with
// Missing::create, made with its parents; below it no link is followed.
[[nodiscard]] tl::expected<UniqueFd, int> open_folder_beneath(const std::filesystem::path& root,
                                                              const std::filesystem::path& folder,
                                                              Missing missing);

// Opens `folder` (strictly below `download_folder`) with its parents made,
// walking down from the download folder without following any link. Where a
// regular file stands in the way, it is renamed to a free "<name>.__moved"
// name; only files below `download_folder` are ever renamed. The system's
// error text otherwise ("Too many levels of symbolic links" for a link on
// the way).
[[nodiscard]] tl::expected<UniqueFd, std::string> make_item_folder(
    const std::filesystem::path& download_folder, const std::filesystem::path& folder);

// Opens the file `name` (one plain name) in the open folder `dir` with
// `flags` | O_NOFOLLOW | O_CLOEXEC: a link named `name` is never followed.
[[nodiscard]] tl::expected<UniqueFd, int> open_file_at(int dir, const std::string& name, int flags,
                                                       mode_t mode = 0666);

// Renames `from` to `to`, both in `dir`, replacing `to`. 0 or errno.
[[nodiscard]] int rename_at(int dir, const std::string& from, const std::string& to);

// Removes the name `name` from `dir`: a link as a link, a folder only when
// `folder` is set and it is empty. 0 or errno.
[[nodiscard]] int unlink_at(int dir, const std::string& name, bool folder = false);

}  // namespace vorlen::download
