#include "base/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.hpp"
#include "base/unique_fd.hpp"

namespace tolm::base {

namespace {

std::unexpected<std::string> path_error(const std::filesystem::path& path, int error) {
  return fail("{}: {}", path.string(), system_error_text(error));
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// The temporary names of `target`: "." + name + "." + the six characters
// mkstemp puts in place of XXXXXX.
std::string temporary_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".";
}

bool is_temporary_of(std::string_view name, std::string_view prefix) {
  constexpr std::size_t kRandomPart = 6;
  if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) return false;
  for (const char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// A new temporary beside `path`, created and locked. The lock tells
// remove_stale_temporaries that the file is in use; should a cleaner have
// removed the fresh file before the lock was taken, another one is made.
int create_locked_temporary(const std::filesystem::path& path, std::string& temp) {
  for (;;) {
    temp = (folder_of(path) / (temporary_prefix(path) + "XXXXXX")).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return -errno;
    // Where the file system has no locks, no cleaner can take one either and
    // every temporary is left alone.
    if (::flock(fd.get(), LOCK_EX) != 0) return fd.release();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return -errno;
    if (info.st_nlink > 0) return fd.release();
  }
}

}  // namespace

int replace_file_contents(const std::filesystem::path& path, std::string_view content, int mode) {
  remove_stale_temporaries(path);
  std::string temp;
  const int created = create_locked_temporary(path, temp);
  if (created < 0) return -created;
  UniqueFd fd(created);

  auto discard = [&](int error) {
    ::unlink(temp.c_str());
    return error;
  };
  if (!write_all(fd.get(), content.data(), content.size())) return discard(errno);
  if (mode < 0) {
    // mkstemp makes 0600; without a mode the file gets what a new file would.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = static_cast<int>(0666 & ~mask);
  }
  ::fchmod(fd.get(), static_cast<mode_t>(mode));
  if (::fsync(fd.get()) != 0) return discard(errno);
  // Renamed while still locked, so no cleaner takes it for a leftover.
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(errno);
  if (const int error = fd.close(); error != 0) return error;
  // Make the rename itself durable. A file system that cannot sync a folder
  // at all is no failure; a disk that fails to is.
  UniqueFd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EOPNOTSUPP) return errno;
  return 0;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, int mode) {
  if (const int error = replace_file_contents(path, content, mode); error != 0) {
    return path_error(path, error);
  }
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path folder = folder_of(path);
  const std::string prefix = temporary_prefix(path);
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return;
  DIR* dir = ::fdopendir(::dup(dir_fd.get()));
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temporary_of(entry->d_name, prefix)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    UniqueFd fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) continue;
    // A writer that is alive holds the lock; a killed one no longer does.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::fstatat(dir_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (held.st_ino != named.st_ino || held.st_dev != named.st_dev) continue;
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return path_error(path, errno);
  std::string out;
  // Read into a string of the file's size: doubling would leave up to twice
  // that held.
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return path_error(path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tolm::base
