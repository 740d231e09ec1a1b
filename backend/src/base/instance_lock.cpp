#include "base/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vorlen {
namespace {

// Each round meets one change of the lock's name (a link removed, a file made
// by another start); a name that keeps changing beyond this is refused.
constexpr int kOpenRounds = 8;

// A home this user cannot write, or one whose disk is full: the program runs
// without the lock (its downloads may go to another disk).
bool cannot_write(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT;
}

tl::unexpected<Error> lock_error(const std::string& what, const std::filesystem::path& path,
                                 int err) {
  return fail(cannot_write(err) ? ErrorKind::io : ErrorKind::parse,
              what + " " + path.string() + ": " + std::strerror(err));
}

tl::unexpected<Error> not_a_lock(const std::filesystem::path& path) {
  return fail(ErrorKind::parse,
              path.string() + " is not a regular file; remove it and start again");
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec)
      return fail(ErrorKind::io,
                  "cannot create " + folder.string() + ": " + std::strerror(ec.value()));
  }
  const std::filesystem::path path = folder / kInstanceLockName;
  // Close-on-exec: a helper process the program starts must not keep the
  // lock alive after the program has ended.
  constexpr int kOpenFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  for (int round = 0; round < kOpenRounds; ++round) {
    struct stat info {};
    const bool missing = ::lstat(path.c_str(), &info) != 0;
    if (missing && errno != ENOENT) {
      const int err = errno;
      return lock_error("cannot read", path, err);
    }
    if (!missing && S_ISLNK(info.st_mode)) {
      // A link is never followed: it is removed and a file of our own made
      // in its place. Starts that meet the link remove it one at a time,
      // under a lock on the folder (held by `folder_lock` for this round), so
      // that none removes the file another has just made. Where the folder
      // takes no lock (some network file systems) a lone start still mends
      // the name.
      const UniqueFd folder_lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder_lock)
        while (::flock(folder_lock.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
      if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
          ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        return lock_error("cannot remove the link", path, err);
      }
      continue;
    }
    if (!missing && !S_ISREG(info.st_mode)) return not_a_lock(path);

    // Made only where nothing is: a start that loses the race to make it
    // opens the winner's file on its next round and finds it held.
    const int fd = missing ? ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600)
                           : ::open(path.c_str(), kOpenFlags);
    if (fd < 0) {
      const int err = errno;
      // Made, removed or made a link since it was looked at: look again.
      if (err == EEXIST || err == ENOENT || err == ELOOP) continue;
      return lock_error(missing ? "cannot create" : "cannot open", path, err);
    }
    InstanceLock lock{UniqueFd(fd)};
    // Whatever took the name between the look and the open is not a lock.
    if (::fstat(fd, &info) != 0) {
      const int err = errno;
      return lock_error("cannot read", path, err);
    }
    if (!S_ISREG(info.st_mode)) return not_a_lock(path);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EWOULDBLOCK)
        return fail(ErrorKind::refused, path.string() + " is held by another process");
      // A file system that offers no locks keeps no second start out, as a
      // home that cannot be written does not.
      return fail(ErrorKind::io, "cannot lock " + path.string() + ": " + std::strerror(err));
    }
    return lock;
  }
  return fail(ErrorKind::parse, path.string() + " keeps changing; remove it and start again");
}

Result<std::string> instance_lock_identity(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kInstanceLockName;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    const int err = errno;
    return fail(err == ENOENT ? ErrorKind::not_found : ErrorKind::io,
                "cannot read " + path.string() + ": " + std::strerror(err));
  }
  return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(info.st_ino));
}

}  // namespace vorlen
