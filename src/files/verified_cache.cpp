#include "files/verified_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "files/file_io.hpp"

namespace tolm::files {

VerifiedFilesCache read_gver(const std::filesystem::path& path, bool* as_written) {
  VerifiedFilesCache cache;
  auto read = base::read_file(path);
  if (as_written != nullptr) *as_written = false;
  if (!read || !base::is_valid_utf8(*read)) return cache;
  // The lines stay where they were read: the cache's keys and signatures are
  // pieces of them.
  const std::string_view content = cache.adopt(std::move(*read));
  // As written: a lone LF for no lines, or lines ending with LF, strictly
  // ascending, each with a signature and a key of its own.
  if (content == "\n") {
    if (as_written != nullptr) *as_written = true;
    return cache;
  }
  cache.reserve(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
  bool written = !content.empty() && content.back() == '\n';
  std::string_view previous;
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
      // A last line without LF keeps a CR at its end.
      rest = {};
    } else {
      rest.remove_prefix(end + 1);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
        written = false;
      }
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || equals + 1 == line.size() ||
        (!previous.empty() && !(previous < line))) {
      written = false;
    }
    previous = line;
    if (equals == std::string_view::npos) continue;
    // The file is written sorted, so the end is where a key belongs as a
    // rule: the hint spares the search.
    if (!cache.insert_or_assign(line.substr(0, equals), line.substr(equals + 1))) written = false;
  }
  if (as_written != nullptr) *as_written = written;
  return cache;
}

std::vector<std::string> format_verified_lines(const VerifiedFilesCache& cache) {
  std::vector<std::string> lines;
  lines.reserve(cache.size());
  for (const auto& [key, signature] : cache) {
    if (signature.empty()) continue;
    std::string line;
    line.reserve(key.size() + 1 + signature.size());
    line.append(key).append(1, '=').append(signature);
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

// The whole text of `.gver` for `cache`.
std::string gver_text(const VerifiedFilesCache& cache) {
  auto lines = format_verified_lines(cache);
  // Whole lines, not keys: "a.b=…" sorts before "a=…".
  std::sort(lines.begin(), lines.end());
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += '\n';
  }
  if (lines.empty()) content.push_back('\n');
  return content;
}

}  // namespace

std::error_code write_gver(const std::filesystem::path& path, const VerifiedFilesCache& cache) {
  const int error = base::replace_file_contents(path, gver_text(cache));
  return error == 0 ? std::error_code() : std::error_code(error, std::generic_category());
}

namespace {

// Whether `.gver` as it stands holds a line that `cache` no longer has.
bool holds_dropped_line(const std::filesystem::path& path, const VerifiedFilesCache& cache) {
  for (const auto& [key, signature] : read_gver(path)) {
    if (signature.empty()) continue;
    const auto kept = cache.find(key);
    if (kept == cache.end() || kept->second != signature) return true;
  }
  return false;
}

}  // namespace

void empty_gver_in_place(const std::filesystem::path& path) {
  const base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file || ::ftruncate(file.get(), 0) != 0) return;
  ::fsync(file.get());
}

bool gver_holds(const std::filesystem::path& path, const VerifiedFilesCache& cache) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return false;
  auto content = base::read_file(path);
  return content && *content == gver_text(cache);
}

Status save_gver(const std::filesystem::path& path, const VerifiedFilesCache& cache) {
  const std::string text = gver_text(cache);
  const int error = base::replace_file_contents(path, text);
  if (error == 0) return {};
  if (holds_dropped_line(path, cache)) empty_gver_in_place(path);
  if (const DiskFault fault = disk_fault_of(error); fault != DiskFault::none) {
    return fail(disk_fault_text(fault, path.parent_path(), text.size()));
  }
  return fail("Сохранение .gver: {}", base::system_error_text(error));
}

}  // namespace tolm::files
