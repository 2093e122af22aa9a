#include "base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace tolm::base {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(release()) == 0 ? 0 : errno;
}

}  // namespace tolm::base
