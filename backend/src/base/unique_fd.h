#pragma once
// Owns one file descriptor: the one owner of a descriptor in the program.

#include <utility>

namespace vorlen {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  // Closes now, so that a failing close is seen; the errno of a failed
  // close, else 0.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace vorlen
