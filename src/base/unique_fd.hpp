#pragma once
// An owned file descriptor, closed when its owner goes, and the complete
// write to a descriptor.
#include <cstddef>
#include <utility>

#include "base/result.hpp"

namespace tolm::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; this owner holds none afterwards.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (its close error dropped) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes the one held now and answers the close's own failure (its errno:
  // a write that failed late, say), 0 on success. None is held afterwards.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all bytes, resuming after partial writes and interrupts. The error is
// the system's text; errno still holds the cause, for a caller that words its
// own message or tells a full disk from other faults.
Status write_all(int fd, const void* data, std::size_t size);

}  // namespace tolm::base
