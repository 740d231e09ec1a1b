#include "base/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace vorlen {
namespace {

tl::unexpected<Error> lock_error(const std::string& what, const std::filesystem::path& path,
                                 int err) {
  return fail(ErrorKind::io, what + " " + path.string() + ": " + std::strerror(err));
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return lock_error("cannot create", folder, ec.value());
  }
  const std::filesystem::path path = folder / kInstanceLockName;
  // Close-on-exec: a helper process the program starts must not keep the
  // lock alive after the program has ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    const int err = errno;
    return lock_error("cannot open", path, err);
  }
  InstanceLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK)
      return fail(ErrorKind::refused, path.string() + " is held by another process");
    return lock_error("cannot lock", path, err);
  }
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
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
