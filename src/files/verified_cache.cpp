#include "files/verified_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

using Line = VerifiedFilesCache::value_type;

// Whole lines compared byte by byte, as if each were "{key}={signature}".
int compare_lines(const Line& a, const Line& b) {
  const std::array<std::string_view, 3> left{a.first, "=", a.second};
  const std::array<std::string_view, 3> right{b.first, "=", b.second};
  std::size_t l = 0;
  std::size_t r = 0;
  std::string_view rest_left = left[0];
  std::string_view rest_right = right[0];
  for (;;) {
    while (rest_left.empty() && ++l < left.size()) rest_left = left[l];
    while (rest_right.empty() && ++r < right.size()) rest_right = right[r];
    if (rest_left.empty() || rest_right.empty()) {
      return static_cast<int>(!rest_left.empty()) - static_cast<int>(!rest_right.empty());
    }
    const std::size_t common = std::min(rest_left.size(), rest_right.size());
    if (const int order = rest_left.substr(0, common).compare(rest_right.substr(0, common))) {
      return order;
    }
    rest_left.remove_prefix(common);
    rest_right.remove_prefix(common);
  }
}

// The lines `.gver` holds for `cache`, in its order: whole lines, not keys
// ("a.b=…" sorts before "a=…"). Only the entries are put in order, no line
// is made: a cache holds tens of thousands.
std::vector<const Line*> sorted_lines(const VerifiedFilesCache& cache) {
  std::vector<const Line*> lines;
  lines.reserve(cache.size());
  for (const auto& line : cache) {
    if (!line.second.empty()) lines.push_back(&line);
  }
  const auto before = [](const Line* a, const Line* b) { return compare_lines(*a, *b) < 0; };
  // In key order already, but where a key continues another below '='.
  if (!std::is_sorted(lines.begin(), lines.end(), before)) {
    std::sort(lines.begin(), lines.end(), before);
  }
  return lines;
}

// The text of the lines from `next` on, up to about `limit` bytes, appended
// to `text`. A cache of no line is one LF, which the callers write.
void append_lines(std::string& text, const std::vector<const Line*>& lines,
                  std::vector<const Line*>::const_iterator& next, std::size_t limit) {
  for (; next != lines.end() && text.size() < limit; ++next) {
    text.append((*next)->first).append(1, '=').append((*next)->second).append(1, '\n');
  }
}

// The whole text of `.gver` for `cache`.
std::string gver_text(const VerifiedFilesCache& cache) {
  const auto lines = sorted_lines(cache);
  if (lines.empty()) return "\n";
  std::size_t size = 0;
  for (const Line* line : lines) size += line->first.size() + line->second.size() + 2;
  std::string text;
  text.reserve(size);
  auto next = lines.begin();
  append_lines(text, lines, next, SIZE_MAX);
  return text;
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
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Compared a block at a time: neither text is held whole.
  constexpr std::size_t kBlock = std::size_t{64} * 1024;
  const auto lines = sorted_lines(cache);
  auto next = lines.begin();
  std::string expected = lines.empty() ? "\n" : "";
  std::size_t compared = 0;  // of `expected`
  std::string block(kBlock, '\0');
  for (;;) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return compared == expected.size() && next == lines.end();
    std::string_view piece(block.data(), static_cast<std::size_t>(got));
    while (!piece.empty()) {
      if (compared == expected.size()) {
        expected.clear();
        compared = 0;
        append_lines(expected, lines, next, kBlock);
        if (expected.empty()) return false;  // the file goes on past the text
      }
      const std::size_t common = std::min(piece.size(), expected.size() - compared);
      if (piece.substr(0, common) != std::string_view(expected).substr(compared, common)) {
        return false;
      }
      compared += common;
      piece.remove_prefix(common);
    }
  }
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
