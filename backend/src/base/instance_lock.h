#pragma once
// One program per home folder. The running program holds an exclusive lock
// on a file in its state folder for as long as it lives; a second start on
// the same home cannot take it. The kernel drops the lock when the process
// ends, however it ends, so a crash leaves no stale lock behind. The lock is
// not handed to child processes.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace vorlen {

// The lock file's name in the state folder.
inline constexpr const char* kInstanceLockName = "instance.lock";

class InstanceLock {
 public:
  // Takes the lock on "<folder>/instance.lock", creating the folder and the
  // file when missing; it never waits. Errors: ErrorKind::refused when
  // another process holds the lock; ErrorKind::io when the file cannot be
  // opened or locked at all.
  [[nodiscard]] static Result<InstanceLock> acquire(const std::filesystem::path& folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Names the lock file of `folder` by what it is on disk (device and inode),
// so that two spellings of one home give the same text. Nothing when the
// file does not exist. Two starts compare it to learn that they share a home.
[[nodiscard]] Result<std::string> instance_lock_identity(const std::filesystem::path& folder);

}  // namespace vorlen
