#pragma once
// Whole-file reads and writes for the saved files. A write goes to a
// temporary file in the same folder and is renamed over the old one, so a
// crash or a full disk leaves the previous file intact.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vorlen::files {

// The largest saved file that is read. A state file of a million downloads
// with long names, links and paths (about 2.5 KB each in the pretty form, its
// completed path included) stays below it; larger is no file of ours.
inline constexpr std::uint64_t kMaxSavedFileBytes = std::uint64_t{4} << 30;

// The whole content of a regular file of at most `max_bytes`. Never waits on
// a pipe or device: anything that is not a regular file fails, and so does a
// larger file. A missing file fails with ErrorKind::not_found, any other
// failure with ErrorKind::io.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path,
                                            std::uint64_t max_bytes = kMaxSavedFileBytes);

// Owner read and write only: for files that hold a secret.
inline constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
// Read and write for all, less the process's umask.
inline constexpr std::filesystem::perms kDefaultFileMode =
    kOwnerOnly | std::filesystem::perms::group_read | std::filesystem::perms::group_write |
    std::filesystem::perms::others_read | std::filesystem::perms::others_write;

// Replaces the file whole: temporary file created with `mode` (less the
// umask) from the start, written, flushed to disk and renamed over `path`.
// The folder must exist. On failure the old file is untouched.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view content,
                                                 std::filesystem::perms mode = kDefaultFileMode);

// The same replacement in steps, for a file written as it is made: append()
// writes to the temporary file, flush() puts it on the disk, replace() renames
// it over `path`. Until replace() succeeds the old file stays as it was, and a
// writer dropped before it removes its temporary file.
class AtomicFile {
 public:
  [[nodiscard]] static Result<AtomicFile> create(const std::filesystem::path& path,
                                                 std::filesystem::perms mode = kDefaultFileMode);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  [[nodiscard]] Result<void> append(std::string_view content);
  // Flushes to the disk and closes the temporary file.
  [[nodiscard]] Result<void> flush();
  // Renames the flushed file over `path`.
  [[nodiscard]] Result<void> replace();
  // Makes the rename durable: flushes the folder that holds `path`.
  void sync_folder() const;

 private:
  AtomicFile(std::filesystem::path path, std::filesystem::path temp, UniqueFd fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  Result<void> fail(const std::string& what, int err);

  std::filesystem::path path_;
  std::filesystem::path temp_;  // empty once renamed or removed
  UniqueFd fd_;
};

// Removes the temporary files that a write of ours left in `folder` when the
// program was stopped in the middle of it (named "<file>.tmp-<pid>-..."):
// those of `file_name` only, or of any file when `file_name` is empty. A
// temporary file of a process that is still running is left alone.
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view file_name);

// "<path>.bad": where an unreadable saved file is kept for the user.
[[nodiscard]] std::filesystem::path bad_file_path(const std::filesystem::path& path);

// Moves the file to "<path>.bad", replacing an older one. A failure is
// logged to standard error: the file then stays where it is.
void move_to_bad_file(const std::filesystem::path& path);

// Reads a saved file of the program. Missing: nothing. Present but not
// readable (not a regular file, too large, unreadable): moved aside so that
// a later save cannot destroy it, and nothing.
[[nodiscard]] std::optional<std::string> read_saved_file(const std::filesystem::path& path);

// Reads a saved file of the program and parses it with `parse` (text to an
// expected value). Missing: nothing. Unreadable, or refused by `parse`: moved
// aside like above, and nothing.
template <class Parse>
[[nodiscard]] auto load_saved_file(const std::filesystem::path& path, Parse&& parse)
    -> std::optional<typename std::invoke_result_t<Parse&, const std::string&>::value_type> {
  std::optional<std::string> text = read_saved_file(path);
  if (!text) return std::nullopt;
  auto value = parse(*text);
  if (!value) {
    move_to_bad_file(path);
    return std::nullopt;
  }
  return std::move(*value);
}

}  // namespace vorlen::files
