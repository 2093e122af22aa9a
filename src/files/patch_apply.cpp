#include "files/patch_apply.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "files/archive_unpack.hpp"
#include "files/file_io.hpp"
#include "files/file_verify.hpp"
#include "files/folder_listing.hpp"
#include "files/rfs_patcher.hpp"
#include "files/work_dir_lock.hpp"
#include "files/zip_reader.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

struct PatchEntry {
  std::int64_t number = 0;
  std::string key;
};

using base::path_text;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool exists_at(const fs::path& path) {
  std::error_code error;
  // A dangling link still occupies the path.
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// A copy's failure: the text of a full or read-only disk (which names what
// the copy of `source` needs), or `text`.
std::unexpected<std::string> copy_failure(int error_number, const fs::path& source,
                                          const fs::path& target, std::string text) {
  if (const DiskFault fault = disk_fault_of(error_number); fault != DiskFault::none) {
    std::error_code error;
    const std::uint64_t size = fs::file_size(source, error);
    return fail(disk_fault_text(fault, target.parent_path(),
                                error ? std::nullopt : std::optional<std::uint64_t>(size)));
  }
  return fail(std::move(text));
}

// A folder that cannot be made: the text of a full or read-only disk, which
// names the game folder, or "Создание {}: {}".
std::unexpected<std::string> creation_failure(const fs::path& folder, const std::error_code& error,
                                              const fs::path& game_dir) {
  if (const DiskFault fault = disk_fault_of(error.value()); fault != DiskFault::none) {
    return fail(disk_fault_text(fault, game_dir));
  }
  return fail("Создание {}: {}", path_text(folder), base::system_error_text(error));
}

// The backup is copied beside its final name and renamed into place once
// complete: an existing backup is never replaced, so a torn one would stay.
Status copy_backup(const fs::path& archive, const fs::path& backup) {
  fs::path partial = backup;
  partial += ".partial";
  if (auto copied = copy_into_place(archive, backup, partial); !copied) {
    const int error_number = errno;
    return copy_failure(error_number, archive, backup,
                        fmt::format("Бэкап {}: {}", path_text(archive), copied.error()));
  }
  return {};
}

// Whether `target` is a regular file (no link) with the bytes of `source`:
// laying a patch again over what holds it writes nothing, so it needs no room
// and a kill cannot tear a file that was whole.
bool holds_same_bytes(const fs::path& target, const fs::path& source) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(target, error))) return false;
  const auto length = fs::file_size(target, error);
  if (error || length != fs::file_size(source, error) || error) return false;
  auto ours = open_for_reading(target);
  auto theirs = open_for_reading(source);
  if (!ours || !theirs) return false;
  constexpr std::size_t kStep = std::size_t{256} * 1024;
  std::vector<char> a(kStep);
  std::vector<char> b(kStep);
  for (std::uint64_t done = 0; done < length;) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kStep));
    if (!read_exact(ours->get(), a.data(), step) || !read_exact(theirs->get(), b.data(), step) ||
        !std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(step), b.begin())) {
      return false;
    }
    done += step;
  }
  return true;
}

// True when the archive was rewritten.
Result<bool> apply_archive_folder(const fs::path& game_dir, const fs::path& folder,
                                  const std::string& relative_archive, const fs::path& archive) {
  TOLM_TRY(backup, base::safe_join(game_dir / "backups", relative_archive));
  if (!exists_at(*backup)) {
    std::error_code error;
    fs::create_directories(backup->parent_path(), error);
    if (error) return creation_failure(backup->parent_path(), error, game_dir);
    TOLM_CHECK(copy_backup(archive, *backup));
    base::log_info("patcher: бэкап {}", path_text(*backup));
  }
  return patch_rfs_archive(archive, relative_archive, folder);
}

// True when a file was copied.
Result<bool> apply_plain_folder(const fs::path& game_dir, const fs::path& folder,
                                const std::string& folder_path) {
  TOLM_TRY(destination, base::safe_join(game_dir, folder_path));
  std::error_code error;
  fs::create_directories(*destination, error);
  if (error) return creation_failure(*destination, error, game_dir);
  TOLM_TRY(files, list_folder_files(folder));
  bool copied_any = false;
  for (const fs::path& file : *files) {
    // Copied beside the target, made durable and renamed over it: the name
    // holds the old bytes or the whole new ones, wherever the check stops,
    // and a link at the target is replaced, never written through.
    fs::path target = *destination / file.filename();
    if (holds_same_bytes(target, file)) continue;
    fs::path temporary = target;
    temporary += ".patching";
    if (auto copied = copy_into_place(file, target, temporary); !copied) {
      const int error_number = errno;
      return copy_failure(error_number, file, target,
                          fmt::format("Копирование {} → {}: {}", path_text(file), path_text(target),
                                      copied.error()));
    }
    copied_any = true;
  }
  return copied_any;
}

// Walks `source` as it is laid over the game folder below `prefix`: a folder
// X beside an archive X.rfs (as `is_archive` tells of the archive's path) goes
// to `on_archive` (folder, relative archive path with '\', archive path) and
// is not descended into; any other goes to `on_plain` (folder, its folder path
// with '\') before its sub-folders are walked with that path as their prefix.
template <class IsArchive, class OnArchive, class OnPlain>
Status walk_patch_folder(const fs::path& game_dir, const fs::path& source, std::string_view prefix,
                         const IsArchive& is_archive, const OnArchive& on_archive,
                         const OnPlain& on_plain) {
  TOLM_TRY(folders, list_subfolders(source));
  for (const fs::path& folder : *folders) {
    std::string name = base::to_valid_utf8(folder.filename().string());
    std::string relative_archive =
        prefix.empty() ? name + ".rfs" : fmt::format("{}\\{}.rfs", prefix, name);
    TOLM_TRY(archive, base::safe_join(game_dir, relative_archive));
    if (is_archive(*archive, relative_archive)) {
      // The folder holds replacement entries; it is neither copied nor descended into.
      TOLM_CHECK(on_archive(folder, relative_archive, *archive));
      continue;
    }
    std::string folder_path =
        reduce_tolmmod_path(prefix.empty() ? name : fmt::format("{}\\{}", prefix, name));
    TOLM_CHECK(on_plain(folder, folder_path));
    TOLM_CHECK(walk_patch_folder(game_dir, folder, folder_path, is_archive, on_archive, on_plain));
  }
  return {};
}

// apply_patches_with_backup; `wrote` is set when an archive or a file was
// rewritten.
Status lay_patch_folder(const fs::path& game_dir, const fs::path& source, std::string_view prefix,
                        bool& wrote) {
  const auto is_archive = [](const fs::path& archive, const std::string&) {
    std::error_code error;
    return fs::is_regular_file(archive, error);
  };
  const auto on_archive = [&](const fs::path& folder, const std::string& relative_archive,
                              const fs::path& archive) -> Status {
    TOLM_TRY(patched, apply_archive_folder(game_dir, folder, relative_archive, archive));
    wrote = wrote || *patched;
    return {};
  };
  const auto on_plain = [&](const fs::path& folder, const std::string& folder_path) -> Status {
    TOLM_TRY(copied, apply_plain_folder(game_dir, folder, folder_path));
    wrote = wrote || *copied;
    return {};
  };
  return walk_patch_folder(game_dir, source, prefix, is_archive, on_archive, on_plain);
}

// The listed patches in number order.
std::vector<PatchEntry> listed_patches(const ListingMap& listing) {
  std::vector<PatchEntry> patches;
  for (const auto& [lookup, entry] : listing) {
    if (auto number = parse_patch_number(entry.path))
      patches.push_back({*number, std::string(entry.path)});
  }
  std::stable_sort(patches.begin(), patches.end(),
                   [](const PatchEntry& a, const PatchEntry& b) { return a.number < b.number; });
  return patches;
}

// Extracts the patches in order into "patch" in the private working folder,
// emptied first. The caller holds lock_work_dir().
Result<fs::path> extract_patches(const fs::path& game_dir, const std::vector<PatchEntry>& patches) {
  auto work_root = base::private_work_dir();
  if (!work_root) return fail("Создание {}", work_root.error());
  fs::path work = *work_root / "patch";
  std::error_code error;
  fs::remove_all(work, error);
  fs::create_directories(work, error);
  if (error) return fail("Создание {}: {}", path_text(work), base::system_error_text(error));

  for (const PatchEntry& patch : patches) {
    auto file = base::safe_join(game_dir, patch.key);
    if (!file || !fs::is_regular_file(*file, error)) {
      return fail("Патч '{}' не найден на диске ({})", patch.key,
                  path_text(file ? *file : game_dir / patch.key));
    }
    TOLM_CHECK(extract_archive(*file, work));
  }
  return work;
}

}  // namespace

std::optional<std::int64_t> parse_patch_number(std::string_view key) {
  constexpr std::string_view kPrefix = "patches/";
  constexpr std::string_view kSuffix = ".zip";
  if (key.size() < kPrefix.size() + kSuffix.size() || !key.starts_with(kPrefix) ||
      !key.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view stem = key.substr(kPrefix.size(), key.size() - kPrefix.size() - kSuffix.size());
  std::size_t i = 0;
  while (i < stem.size()) {
    if (!is_digit(stem[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < stem.size() && is_digit(stem[end])) ++end;
    if (end + 1 < stem.size() && stem[end] == '-') {
      std::int64_t number = 0;
      auto [rest, error] = std::from_chars(stem.data() + i, stem.data() + end, number);
      if (error != std::errc() || rest != stem.data() + end) return std::nullopt;
      return number;
    }
    i = end;  // the whole run is passed over, not one digit of it
  }
  return std::nullopt;
}

std::string reduce_tolmmod_path(std::string folder_path) {
  constexpr std::string_view kDoubled = "tolmmod\\tolmmod";
  for (;;) {
    if (folder_path.size() < kDoubled.size() ||
        !base::equals_ignoring_ascii_case(std::string_view(folder_path).substr(0, kDoubled.size()),
                                          kDoubled)) {
      return folder_path;
    }
    if (folder_path.size() == kDoubled.size()) {
      folder_path = "tolmmod";
    } else if (folder_path[kDoubled.size()] == '\\') {
      folder_path = "tolmmod" + folder_path.substr(kDoubled.size());
    } else {
      return folder_path;
    }
  }
}

Status apply_patches_with_backup(const fs::path& game_dir, const fs::path& source,
                                 std::string_view prefix) {
  bool wrote = false;
  return lay_patch_folder(game_dir, source, prefix, wrote);
}

std::map<std::string, std::optional<std::uint64_t>, std::less<>> files_patches_lay_over(
    const fs::path& game_dir, const ListingMap& listing) {
  std::map<std::string, std::optional<std::uint64_t>, std::less<>> files;
  // In number order: a later patch's file wins.
  for (const PatchEntry& patch : listed_patches(listing)) {
    auto file = base::safe_join(game_dir, patch.key);
    if (!file) continue;
    auto opened = open_for_reading(*file);
    if (!opened) continue;
    auto reader = ZipReader::open(std::move(*opened));
    if (!reader) continue;
    for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
      auto name = reader->entry_name(i);
      auto info = reader->entry_info(i);
      if (!name || !info) continue;
      std::string path = path_form(*name);
      // Files at the top of a patch are never laid.
      const auto last = path.rfind('/');
      if (last == std::string::npos || path.ends_with('/')) continue;
      std::string folder_path = path.substr(0, last);
      std::replace(folder_path.begin(), folder_path.end(), '/', '\\');
      files[lookup_key(path)] = info->size;
      files[lookup_key(reduce_tolmmod_path(folder_path) + "/" + path.substr(last + 1))] =
          info->size;
      for (auto slash = path.find('/'); slash != std::string::npos && slash <= last;
           slash = path.find('/', slash + 1)) {
        files[lookup_key(path.substr(0, slash) + ".rfs")] = std::nullopt;
      }
    }
  }
  return files;
}

Result<bool> apply_patches(const fs::path& game_dir, const ListingMap& listing) {
  const std::vector<PatchEntry> patches = listed_patches(listing);
  if (patches.empty()) return false;
  std::string keys;
  for (const PatchEntry& patch : patches) {
    if (!keys.empty()) keys += ", ";
    keys += patch.key;
  }
  base::log_info("check_files: применяются патчи: {}", keys);

  auto lock = lock_work_dir();
  TOLM_TRY(work, extract_patches(game_dir, patches));
  bool wrote = false;
  TOLM_CHECK(lay_patch_folder(game_dir, *work, "", wrote));
  return wrote;
}

PatchedFiles look_at_patched_files(
    const fs::path& game_dir, const ListingMap& listing,
    const std::map<std::string, std::string, std::less<>>& candidates, bool every_file) {
  PatchedFiles found;
  const std::vector<PatchEntry> patches = listed_patches(listing);
  if (patches.empty()) return found;
  found.all_laid = false;
  auto lock = lock_work_dir();
  auto work = extract_patches(game_dir, patches);
  if (!work) return found;
  bool all_laid = true;
  // An `.rfs` the repair is to put back counts as one even while it is missing.
  const auto is_archive = [&](const fs::path& archive, const std::string& relative_archive) {
    std::error_code error;
    return fs::is_regular_file(archive, error) || listing.contains(lookup_key(relative_archive));
  };
  const auto on_archive = [&](const fs::path& folder, const std::string& relative_archive,
                              const fs::path& archive) -> Status {
    bool holds = false;
    if (const auto candidate = candidates.find(path_form(relative_archive));
        candidate != candidates.end()) {
      // Its backup is the listed archive, and the archive is that backup
      // with the patches laid over it.
      auto backup = base::safe_join(game_dir / "backups", candidate->first);
      std::error_code error;
      holds = backup && fs::is_regular_file(*backup, error) &&
              file_matches(*backup, candidate->second) &&
              rfs_archive_is_patched(archive, *backup, relative_archive, folder);
      if (holds) found.holding.insert(candidate->first);
    } else if (every_file && all_laid) {
      holds = rfs_archive_holds_replacements(archive, folder);
    }
    all_laid = all_laid && holds;
    return {};
  };
  const auto on_plain = [&](const fs::path& folder, const std::string& folder_path) -> Status {
    TOLM_TRY(files, list_folder_files(folder));
    for (const fs::path& file : *files) {
      const std::string key =
          path_form(folder_path) + "/" + base::to_valid_utf8(file.filename().string());
      const bool candidate = candidates.contains(key);
      if (!candidate && !(every_file && all_laid)) continue;
      auto target = base::safe_join(game_dir, key);
      const bool holds = target && holds_same_bytes(*target, file);
      if (candidate && holds) found.holding.insert(key);
      all_laid = all_laid && holds;
    }
    return {};
  };
  found.all_laid =
      walk_patch_folder(game_dir, *work, "", is_archive, on_archive, on_plain) && all_laid;
  return found;
}

}  // namespace tolm::files
