/*
 * Thin wrappers over POSIX calls for opening, copying, syncing and reading files, plus the text
 * and kind of a disk fault and a buffered writer. Failures go through errno_failure, which keeps
 * errno set, so a caller such as copy_into_place can still hand the cause to disk_fault_of after a
 * Result has been built. copy_into_place chains copy_file_contents, sync_file_data, rename and
 * sync_folder in that order, so the target is replaced only by a copy already on disk. sync_folder
 * and sync_file_system fall back to a parent folder when a folder cannot be read.
 */
#include "files/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/paths.hpp"

namespace tolm::files {

namespace {

// The system's text of errno, with errno kept for the caller.
std::unexpected<std::string> errno_failure() {
  // Building the text may call functions that change errno, so the value is saved first and put
  // back afterwards.
  const int error = errno;
  auto failure = fail(base::system_error_text(error));
  errno = error;
  return failure;
}

// With O_NOFOLLOW the open fails with ELOOP when the last part of the path is a symbolic link;
// O_CLOEXEC keeps the descriptor out of child processes.
int open_no_follow(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// "1.5 GiB", "320.0 MiB", "12 KiB", "512 B": counted in powers of 1024, and
// named so.
std::string size_text(std::uint64_t bytes) {
  // Worked examples: 1'610'612'736 bytes gives "1.5 GiB", 12'288 gives "12 KiB" (the KiB step
  // shows no decimals), and 1023 gives "1023 B".
  constexpr double kKiB = 1024.0;
  constexpr double kMiB = kKiB * 1024.0;
  constexpr double kGiB = kMiB * 1024.0;
  const auto n = static_cast<double>(bytes);
  if (n >= kGiB) return fmt::format("{:.1f} GiB", n / kGiB);
  if (n >= kMiB) return fmt::format("{:.1f} MiB", n / kMiB);
  if (n >= kKiB) return fmt::format("{:.0f} KiB", n / kKiB);
  return fmt::format("{} B", bytes);
}

}  // namespace

Result<FileHandle> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_failure();
  return FileHandle(fd);
}

Result<FileHandle> create_for_writing(const std::filesystem::path& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;
  int fd = open_no_follow(path, kFlags, 0666);
  // ELOOP here means a link sits at the path; unlink removes the link itself, not what it points
  // to, and the open is tried once more. If unlink fails, the failure reported is the one from
  // unlink.
  if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0)
    fd = open_no_follow(path, kFlags, 0666);
  if (fd < 0) return errno_failure();
  return FileHandle(fd);
}

Result<FileHandle> open_existing_for_writing(const std::filesystem::path& path) {
  int fd = open_no_follow(path, O_WRONLY);
  if (fd < 0) return errno_failure();
  return FileHandle(fd);
}

Status copy_file_contents(const std::filesystem::path& source,
                          const std::filesystem::path& target) {
  TOLM_TRY(in, open_for_reading(source));
  // The source's mode is read before the target exists, so its permission bits can be applied once
  // the copy is done.
  struct stat info {};
  if (::fstat(in->get(), &info) != 0) return errno_failure();
  TOLM_TRY(out, create_for_writing(target));
  std::vector<char> buffer(std::size_t{1024} * 1024);
  for (;;) {
    ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    if (n == 0) break;
    TOLM_CHECK(base::write_all(out->get(), buffer.data(), static_cast<std::size_t>(n)));
  }
  ::fchmod(out->get(), info.st_mode & 07777);
  // close can report a write error that was held back, so its result decides success.
  if (const int error = out->close(); error != 0) {
    errno = error;
    return errno_failure();
  }
  return {};
}

Status copy_into_place(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::filesystem::path& temporary) {
  // unlink may change errno, so the cause is set again before errno_failure reads it.
  auto failed = [&](int error) {
    ::unlink(temporary.c_str());
    errno = error;
    return errno_failure();
  };
  // errno still holds the cause from copy_file_contents, because errno_failure restored it.
  if (auto copied = copy_file_contents(source, temporary); !copied) return failed(errno);
  if (const int error = sync_file_data(temporary); error != 0) return failed(error);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return failed(errno);
  // The rename has already happened, so the temporary no longer exists and is not unlinked; the
  // target already holds the new data.
  if (const int error = sync_folder(target.parent_path()); error != 0) {
    errno = error;
    return errno_failure();
  }
  return {};
}

int sync_file_data(int fd) {
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

int sync_file_data(const std::filesystem::path& path) {
  // fdatasync works on a read-only descriptor; a link at the path makes the open fail instead of
  // syncing the link's target.
  FileHandle file(open_no_follow(path, O_RDONLY));
  if (!file) return errno;
  return sync_file_data(file.get());
}

int sync_and_close(FileHandle& file) {
  const int error = sync_file_data(file.get());
  // The file is closed even when the sync failed, and the sync's error takes precedence over the
  // close's.
  const int closed = file.close();
  return error != 0 ? error : closed;
}

int sync_folder(const std::filesystem::path& folder) {
  // A bare name like "game.bin" has an empty parent path, which is treated as the current folder
  // ".".
  FileHandle dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    // A folder that may be searched but not read cannot be opened to be
    // synced: the file system is, from the nearest folder that can be.
    if (errno != EACCES || !folder.has_relative_path()) return errno;
    // For example, an unreadable "a/b" is synced through the file system reached from "a". The
    // recursion stops at "/" or at an empty path, because neither has a relative part.
    return sync_file_system(folder.parent_path());
  }
  if (::fsync(dir.get()) == 0) return 0;
  // Some file systems cannot sync a folder at all; that tells nothing of the
  // disk.
  return errno == EINVAL || errno == EOPNOTSUPP ? 0 : errno;
}

// An offset and length of 0 cover the whole file; SYNC_FILE_RANGE_WRITE only starts the writeback
// and does not wait for it, and the result is ignored.
void start_writing_out(int fd) {
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

FileHandle start_writing_out(const std::filesystem::path& file) {
  FileHandle handle(open_no_follow(file, O_RDONLY));
  if (handle) start_writing_out(handle.get());
  return handle;
}

int sync_file_system(const std::filesystem::path& path) {
  // Unlike sync_folder, this has no O_DIRECTORY, so the path may name either a file or a folder.
  FileHandle file(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno != EACCES || !path.has_relative_path()) return errno;
    return sync_file_system(path.parent_path());
  }
  return ::syncfs(file.get()) == 0 ? 0 : errno;
}

std::string flush_failure_text(int error_number, const std::filesystem::path& folder) {
  if (const DiskFault fault = disk_fault_of(error_number); fault != DiskFault::none) {
    return disk_fault_text(fault, folder);
  }
  return fmt::format("Сброс на диск: {}", base::system_error_text(error_number));
}

DiskFault disk_fault_of(int error_number) {
  switch (error_number) {
    case ENOSPC:
    case EDQUOT:
      return DiskFault::no_space;
    case EROFS:
      return DiskFault::read_only;
    default:
      return DiskFault::none;
  }
}

// A folder that does not exist yet is measured through its nearest existing parent: "games/new/x"
// falls back to "games/new", then to "games".
std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  std::filesystem::path probe = path;
  for (;;) {
    struct statvfs info {};
    if (::statvfs(probe.empty() ? "." : probe.c_str(), &info) == 0) {
      // f_bavail counts the blocks an unprivileged writer may use, and f_frsize is the size of
      // each block.
      return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }
    if (errno != ENOENT || !probe.has_relative_path()) return std::nullopt;
    probe = probe.parent_path();
  }
}

std::string disk_fault_text(DiskFault fault, const std::filesystem::path& folder,
                            std::optional<std::uint64_t> needed) {
  const std::string name = base::path_text(folder);
  if (fault == DiskFault::read_only) {
    return fmt::format(
        "Папка {} находится на диске, доступном только для чтения: записать файлы игры нельзя. "
        "Разрешите запись на этот диск или выберите другую папку для игры.",
        name);
  }
  std::string amounts;
  const auto free = free_space(folder);
  // Example: with 2 GiB needed and 512 MiB free, the text is ": не хватает 1.5 GiB (нужно ещё 2.0
  // GiB, свободно 512.0 MiB)".
  if (needed && free && *needed > *free) {
    amounts = fmt::format(": не хватает {} (нужно ещё {}, свободно {})", size_text(*needed - *free),
                          size_text(*needed), size_text(*free));
  } else if (needed && free) {
    amounts = fmt::format(": нужно ещё {}, свободно {}", size_text(*needed), size_text(*free));
  } else if (needed) {
    amounts = fmt::format(": нужно ещё {}", size_text(*needed));
  } else if (free) {
    amounts = fmt::format(" (свободно {})", size_text(*free));
  }
  return fmt::format(
      "Недостаточно места на диске для папки {}{}. Освободите место и повторите "
      "попытку.",
      name, amounts);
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
    // read returns 0 at the end of the file, which here means the file is shorter than the bytes
    // asked for.
    if (n == 0) return fail(kUnexpectedEndText);
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  TOLM_TRY(file, open_for_reading(path));
  TOLM_TRY(length, file_length(file->get()));
  std::string out;
  // The length only sizes the reservation; the loop reads until the end of the file, so a file
  // that grows in the meantime is still read whole.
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
  // Example with an 8 MiB buffer holding 7 MiB: a 1 MiB write is copied in; a 2 MiB write flushes
  // the 7 MiB and is then copied to the front of the buffer; a 10 MiB write flushes and then goes
  // straight to the descriptor.
  if (size <= buffer_.size() - used_) {
    if (size > 0) std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
    return {};
  }
  TOLM_CHECK(flush());
  if (size <= buffer_.size()) {
    std::memcpy(buffer_.data(), data, size);
    used_ = size;
    return {};
  }
  auto written = base::write_all(fd_, data, size);
  if (!written) error_ = errno;
  return written;
}

Status BufferedWriter::flush() {
  if (used_ == 0) return {};
  auto written = base::write_all(fd_, buffer_.data(), used_);
  if (!written) error_ = errno;
  // The buffer counts as empty afterwards even when the write failed; error_ keeps the cause.
  used_ = 0;
  return written;
}

}  // namespace tolm::files
