#include "download/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "download/paths.h"

namespace vorlen::download {
namespace fs = std::filesystem;

std::string error_text(int error) { return std::generic_category().message(error); }

namespace {

// Renames the regular file `name` in `dir` to "<name>.__moved", or
// "<name>.__moved-N" when taken; never replaces anything. A failure shows
// when the folder is tried again.
void rename_blocking_file(int dir, const std::string& name) {
  for (int n = 1; n < 100; ++n) {
    const std::string moved =
        name + (n == 1 ? std::string(".__moved") : ".__moved-" + std::to_string(n));
    if (::renameat2(dir, name.c_str(), dir, moved.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EEXIST) return;
  }
}

// The folder `name` in `dir`, never through a link.
tl::expected<UniqueFd, int> open_child(int dir, const std::string& name, Missing missing) {
  int error = ENOTDIR;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    error = errno;
    if (error == ENOENT) {
      if (missing == Missing::fail) return tl::unexpected(error);
      // Made by someone else meanwhile is fine: it is opened (and checked) next.
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return tl::unexpected(errno);
      continue;
    }
    if (error != ENOTDIR && error != ELOOP) return tl::unexpected(error);
    // Something that is not a folder: a link is refused (O_NOFOLLOW with
    // O_DIRECTORY reports it as "not a directory"), a regular file moved aside.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tl::unexpected(error);
    if (S_ISLNK(st.st_mode)) return tl::unexpected(ELOOP);
    if (!S_ISREG(st.st_mode) || missing == Missing::fail) return tl::unexpected(ENOTDIR);
    rename_blocking_file(dir, name);
    error = ENOTDIR;
  }
  return tl::unexpected(error);
}

tl::expected<UniqueFd, int> open_root(const fs::path& root, Missing missing) {
  if (root.empty()) return tl::unexpected(ENOENT);
  // A folder that is there is opened at once (one walk of its path per item
  // of a job); only when that fails are the missing folders made.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  if (missing == Missing::fail) return tl::unexpected(errno);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return tl::unexpected(ec.value());
  const int made = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (made < 0) return tl::unexpected(errno);
  return UniqueFd(made);
}

}  // namespace

tl::expected<UniqueFd, int> open_folder_beneath(const fs::path& root, const fs::path& folder,
                                                Missing missing) {
  // The components from the root down to the folder, by the one rule of
  // lies_below: those of "<folder>/x" without the "x", so that the root
  // itself has none.
  std::optional<std::vector<std::string>> parts =
      parts_below(root.string(), (folder / "x").string());
  if (!parts) return tl::unexpected(EINVAL);
  parts->pop_back();
  auto current = open_root(root, missing);
  if (!current) return current;
  for (const std::string& name : *parts) {
    auto next = open_child(current->get(), name, missing);
    if (!next) return next;
    current = std::move(next);
  }
  return current;
}

tl::expected<UniqueFd, std::string> make_item_folder(const fs::path& download_folder,
                                                     const fs::path& folder) {
  auto opened = open_folder_beneath(download_folder, folder, Missing::create);
  if (!opened) return tl::unexpected(error_text(opened.error()));
  return std::move(*opened);
}

tl::expected<UniqueFd, int> open_file_at(int dir, const std::string& name, int flags, mode_t mode) {
  if (!is_plain_name(name)) return tl::unexpected(EINVAL);
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return tl::unexpected(errno);
  return UniqueFd(fd);
}

int rename_at(int dir, const std::string& from, const std::string& to) {
  if (!is_plain_name(from) || !is_plain_name(to)) return EINVAL;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

int unlink_at(int dir, const std::string& name, bool folder) {
  if (!is_plain_name(name)) return EINVAL;
  return ::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

}  // namespace vorlen::download
