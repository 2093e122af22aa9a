#include "files/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.hpp"

namespace tolm::files {

namespace {

std::unexpected<std::string> errno_failure() {
  return fail(base::system_error_text(errno));
}

}  // namespace

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int FileHandle::close() {
  if (fd_ < 0) return 0;
  int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

Result<FileHandle> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_failure();
  return FileHandle(fd);
}

Result<FileHandle> create_for_writing(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_failure();
  return FileHandle(fd);
}

Result<std::uint64_t> file_length(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno_failure();
  return static_cast<std::uint64_t>(info.st_size);
}

Status seek_to(int fd, std::uint64_t position) {
  if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) return errno_failure();
  return {};
}

Status read_exact(int fd, void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    if (n == 0) return fail(kUnexpectedEndText);
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status write_all(int fd, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  auto length = file_length(file->get());
  if (!length) return std::unexpected(length.error());
  std::string out;
  out.reserve(static_cast<std::size_t>(*length));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(file->get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

BufferedWriter::BufferedWriter(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}

Status BufferedWriter::write(const void* data, std::size_t size) {
  if (size <= buffer_.size() - used_) {
    if (size > 0) std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (size <= buffer_.size()) {
    std::memcpy(buffer_.data(), data, size);
    used_ = size;
    return {};
  }
  return write_all(fd_, data, size);
}

Status BufferedWriter::flush() {
  if (used_ == 0) return {};
  auto written = write_all(fd_, buffer_.data(), used_);
  used_ = 0;
  return written;
}

}  // namespace tolm::files
