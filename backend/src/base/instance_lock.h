#pragma once
// One program per home folder. The running program holds an exclusive lock
// on a file in its state folder for as long as it lives; a second start on
// the same home cannot take it. The kernel drops the lock when the process
// ends, however it ends, so a crash leaves no stale lock behind. The lock is
// not handed to child processes. The lock file is only ever a regular file
// of that name: a symbolic link there is removed, never followed, and
// anything else there keeps every start out until the user removes it.

#include <filesystem>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vorlen {

// The lock file's name in the state folder.
inline constexpr const char* kInstanceLockName = "instance.lock";

// Held for as long as the object lives: a move hands it over, and the
// destructor releases it (its descriptor closes).
class InstanceLock {
 public:
  // Takes the lock on "<folder>/instance.lock", creating the folder and the
  // file when missing; it never waits for another program. Errors:
  // - ErrorKind::refused: another process holds the lock;
  // - ErrorKind::io: the home cannot hold a lock (the folder cannot be made,
  //   the file cannot be made or opened for want of permission or on a
  //   read-only file system, the file system takes no locks); the program
  //   may run without one;
  // - ErrorKind::parse: the name holds something other than a regular file
  //   (a folder, a fifo), or the file cannot be opened for another reason;
  //   no program may run on this home until it is mended.
  [[nodiscard]] static Result<InstanceLock> acquire(const std::filesystem::path& folder);

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Names the lock file of `folder` by what it is on disk (device and inode),
// so that two spellings of one home give the same text. Nothing when the
// file does not exist. Two starts compare it to learn that they share a home.
[[nodiscard]] Result<std::string> instance_lock_identity(const std::filesystem::path& folder);

}  // namespace vorlen
