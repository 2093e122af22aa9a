/*
 * Lists the files or sub-folders directly in a folder through std::filesystem, and builds and runs
 * TreeLook. The constructor groups the given paths by folder and sorts each folder's members by
 * name, so that look_in can read one folder's entries with getdents64 and match each entry name by
 * binary search. A matched entry is looked at with fstatat relative to the opened folder, and side
 * files are matched by cutting a suffix off an entry name. Where the root or a folder cannot be
 * opened or read for a reason other than absence, look_at_each looks at each path by name instead.
 */
#include "files/folder_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/paths.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

// Walks the folder once and keeps each entry for which `keep` returns true without setting its own
// error, so an entry whose type cannot be read is dropped rather than failing the list. Only a
// folder that cannot be opened gives an error.
template <class Keep>
Result<std::vector<fs::path>> list_where(const fs::path& folder, Keep keep) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail("Чтение {}: {}", folder.string(), base::system_error_text(error));
  std::vector<fs::path> out;
  // increment reports through `error` instead of throwing; the next pass tests it and stops there.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (keep(*it, entry_error) && !entry_error) out.push_back(it->path());
  }
  // A failure in the middle of the listing ends it; what was read stays.
  return out;
}

}  // namespace

Result<std::vector<fs::path>> list_folder_files(const fs::path& folder) {
  return list_where(folder, [](const fs::directory_entry& entry, std::error_code& error) {
    return entry.is_regular_file(error);
  });
}

Result<std::vector<fs::path>> list_subfolders(const fs::path& folder) {
  return list_where(folder, [](const fs::directory_entry& entry, std::error_code& error) {
    return entry.is_directory(error);
  });
}

// An empty root becomes "." so that open has a path; root_error_ holds errno only when that open
// failed.
TreeLook::TreeLook(const fs::path& root, std::vector<std::string_view> paths,
                   std::vector<std::string_view> side_suffixes, bool lengths)
    : root_path_(root.empty() ? fs::path(".") : root),
      root_(::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      root_error_(root_ ? 0 : errno),
      paths_(std::move(paths)),
      suffixes_(std::move(side_suffixes)),
      name_starts_(paths_.size()),
      looks_(paths_.size()),
      sides_(paths_.size() * suffixes_.size(), SideFile::absent),
      lengths_(lengths) {
  // Each path's folder, numbered in the order first met. Paths in listing
  // order come folder after folder as a rule: the folder before is tried
  // first.
  constexpr std::uint32_t kNowhere = UINT32_MAX;
  std::vector<std::uint32_t> folder_of(paths_.size(), kNowhere);
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  std::vector<std::size_t> counts;
  std::string_view last_folder;
  std::uint32_t last_number = kNowhere;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const std::string_view path = paths_[i];
    // Such a path keeps folder_of at kNowhere: it joins no folder's members, so find never returns
    // it and its look keeps the defaults of a file that is not there.
    if (!base::is_safe_relative_name(path) || path.find('\\') != std::string_view::npos) continue;
    const auto slash = path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    name_starts_[i] = slash == std::string_view::npos ? 0 : static_cast<std::uint32_t>(slash + 1);
    // The map is consulted only when the folder changes. For example, "a/x", "a/y", "b/z", "a/w"
    // number a as 0 and b as 1; "a/w" finds 0 again, and counts end as {3, 1}.
    if (last_number == kNowhere || folder != last_folder) {
      const auto [found, added] =
          numbers.try_emplace(folder, static_cast<std::uint32_t>(folder_names_.size()));
      if (added) {
        folder_names_.push_back(folder);
        counts.push_back(0);
      }
      last_folder = folder;
      last_number = found->second;
    }
    folder_of[i] = last_number;
    ++counts[last_number];
  }
  // A counting sort: folder_starts_ is the running sum of counts, so counts {3, 1} give {0, 3, 4}.
  // `next` then fills each folder's range in path order.
  folder_starts_.assign(folder_names_.size() + 1, 0);
  for (std::size_t f = 0; f < counts.size(); ++f) {
    folder_starts_[f + 1] = folder_starts_[f] + counts[f];
  }
  members_.resize(folder_starts_.back());
  std::vector<std::size_t> next(folder_starts_.begin(), folder_starts_.end() - 1);
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (folder_of[i] != kNowhere) members_[next[folder_of[i]]++] = static_cast<std::uint32_t>(i);
  }
  // Each folder's range must be sorted by name for the lower_bound in find; names compare byte by
  // byte.
  const auto by_name = [this](std::uint32_t a, std::uint32_t b) { return name(a) < name(b); };
  for (std::size_t f = 0; f < folder_names_.size(); ++f) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(folder_starts_[f]);
    const auto last = members_.begin() + static_cast<std::ptrdiff_t>(folder_starts_[f + 1]);
    // Listing order is name order already where names have no capitals.
    if (!std::is_sorted(first, last, by_name)) std::sort(first, last, by_name);
  }
}

std::span<const std::uint32_t> TreeLook::files_in(std::size_t folder) const {
  return std::span<const std::uint32_t>(members_).subspan(
      folder_starts_[folder], folder_starts_[folder + 1] - folder_starts_[folder]);
}

// Binary search within one folder's range. The pointer is into members_, so what it points to is
// the position in `paths`.
const std::uint32_t* TreeLook::find(std::size_t folder, std::string_view name) const {
  const auto files = files_in(folder);
  const auto found = std::lower_bound(
      files.begin(), files.end(), name,
      [this](std::uint32_t file, std::string_view wanted) { return this->name(file) < wanted; });
  if (found == files.end() || this->name(*found) != name) return nullptr;
  return &*found;
}

namespace {

// Not there: the name, or a folder on its way, is missing.
bool not_there(int error) {
  // ENOTDIR: a part of the path before the last one is not a folder.
  return error == ENOENT || error == ENOTDIR;
}

// What a look at `name` (relative to `dir`) tells of a regular file.
FileLook regular_look(int dir, const char* name) {
  // Flags 0 make fstatat follow links, so a link to a regular file counts as one. A folder or
  // device gives the default look, the same as a missing file, and a negative size is clamped to
  // 0.
  struct stat info {};
  if (::fstatat(dir, name, &info, 0) != 0) {
    if (not_there(errno)) return {};
    return {.error = errno};
  }
  if (!S_ISREG(info.st_mode)) return {};
  return {.length = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)), .regular = true};
}

}  // namespace

void TreeLook::look_at_each(std::size_t folder) {
  // Without an open root, each path is joined to root_path_ and looked at from the current folder.
  const int dir = root_ ? root_.get() : AT_FDCWD;
  for (const std::uint32_t file : files_in(folder)) {
    std::string path(paths_[file]);
    if (!root_) path = (root_path_ / path).string();
    looks_[file] = regular_look(dir, path.c_str());
    for (std::size_t s = 0; s < suffixes_.size(); ++s) {
      const std::string side = path + std::string(suffixes_[s]);
      const FileLook look = regular_look(dir, side.c_str());
      // A regular side file is regular; one whose look failed with an error other than "not there"
      // is present; anything else is absent.
      sides_[file * suffixes_.size() + s] = look.regular      ? SideFile::regular
                                            : look.error != 0 ? SideFile::present
                                                              : SideFile::absent;
    }
  }
}

void TreeLook::look_in(std::size_t folder) {
  // A root that is not there holds none of the files; any other failure falls back to looking at
  // each path.
  if (!root_) {
    if (!not_there(root_error_)) look_at_each(folder);
    return;
  }
  // The root's own files have the empty folder name; "." opens the root itself.
  const std::string name(folder_names_[folder].empty() ? "." : folder_names_[folder]);
  const base::UniqueFd listed(
      ::openat(root_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) {
    if (!not_there(errno)) look_at_each(folder);
    return;  // not there: none of its files is
  }
  // A link, or a file system that does not tell the type, is looked at; a
  // folder or a device of the name is no file.
  const auto regular = [&](const char* entry, unsigned char type, FileLook* look) {
    // A regular entry that is not a listed file (its look is null) is taken at once; so is any
    // regular entry when lengths were not asked for. Links and entries of unknown type are looked
    // at with fstatat. For a side file, a look that fails also returns true.
    if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) return false;
    if (type == DT_REG && look == nullptr) return true;
    if (type == DT_REG && !lengths_) {
      *look = FileLook{.regular = true, .length_known = false};
      return true;
    }
    const FileLook found = regular_look(listed.get(), entry);
    if (look != nullptr) *look = found;
    return found.regular || (look == nullptr && found.error != 0);
  };
  // Aligned so that each dirent64 record read into it may be used in place.
  alignas(dirent64) char buffer[32 * 1024];
  for (;;) {
    const ssize_t got = ::getdents64(listed.get(), buffer, sizeof buffer);
    // 0 means the folder has been read to its end.
    if (got == 0) return;
    if (got < 0) {
      // A folder that cannot be read to its end: its files are looked at
      // one by one.
      look_at_each(folder);
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Records differ in length; d_reclen is the offset of the next one.
      at += entry->d_reclen;
      const std::string_view entry_name(entry->d_name);
      if (const std::uint32_t* file = find(folder, entry_name)) {
        regular(entry->d_name, entry->d_type, &looks_[*file]);
      }
      for (std::size_t s = 0; s < suffixes_.size(); ++s) {
        const std::string_view suffix = suffixes_[s];
        // The suffix must be strictly shorter than the entry name so that the base name is not
        // empty. For example, the suffix ".x" on "data.bin.x" leaves "data.bin" to find.
        if (entry_name.size() <= suffix.size() || !entry_name.ends_with(suffix)) continue;
        const std::uint32_t* file =
            find(folder, entry_name.substr(0, entry_name.size() - suffix.size()));
        if (file == nullptr) continue;
        sides_[*file * suffixes_.size() + s] =
            regular(entry->d_name, entry->d_type, nullptr) ? SideFile::regular : SideFile::present;
      }
    }
  }
}

}  // namespace tolm::files
