/*
 * Closes and hands over a descriptor, storing -1 in the old owner first, so a later close or
 * destructor finds nothing left.
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace vorlen {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)close(); }

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

}  // namespace vorlen
