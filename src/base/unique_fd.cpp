/*
 * Closes owned descriptors and writes a whole buffer through repeated write calls, reporting a
 * failure with the system's text.
 */
#include "base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/paths.hpp"

namespace tolm::base {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  // release() empties the owner before the close, so none is held even when the close fails.
  return ::close(release()) == 0 ? 0 : errno;
}

Status write_all(int fd, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      auto failure = fail(system_error_text(error));
      // errno is restored in case building the message text changed it.
      errno = error;
      return failure;
    }
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tolm::base
