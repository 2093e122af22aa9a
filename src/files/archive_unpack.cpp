#include "files/archive_unpack.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/unique_fd.hpp"
#include "files/distribution_keys.hpp"
#include "files/file_io.hpp"
#include "files/zip_reader.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStreamStep = std::size_t{8} * 1024;

using base::path_text;

std::string backslashes_to_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// "Создание {}: {}", or the text of a full or read-only disk that names
// `shown`.
std::unexpected<std::string> creation_failure(const fs::path& path, int error_number,
                                              const fs::path& shown) {
  if (const DiskFault fault = disk_fault_of(error_number); fault != DiskFault::none) {
    return fail(disk_fault_text(fault, shown));
  }
  return fail("Создание {}: {}", path_text(path), base::system_error_text(error_number));
}

Status create_folders(const fs::path& folder, const fs::path& shown) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return creation_failure(folder, error.value(), shown);
  return {};
}

// The folder a disk fault names: the one the destination is made in, as the
// destination may be a staging or working folder of the program's own.
fs::path shown_folder(const fs::path& destination) {
  return destination.has_parent_path() ? destination.parent_path() : destination;
}

// Where an entry goes, or none for an entry that is passed over: folder
// entries, names with empty, "." or ".." parts, and anything else that could
// leave the destination.
std::optional<fs::path> entry_target(const fs::path& destination, const std::string& name) {
  if (name.empty() || name.ends_with('/')) return std::nullopt;
  auto target = base::safe_join(destination, name);
  if (!target) return std::nullopt;
  return std::move(*target);
}

// Whether `file` is a regular file (not a link) of the entry's size and,
// when `read_contents` is set, of its CRC-32.
bool file_holds_entry(const fs::path& file, const ZipEntryInfo& info, bool read_contents) {
  const base::UniqueFd input(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!input) return false;
  struct stat status {};
  if (::fstat(input.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) != info.size) {
    return false;
  }
  if (!read_contents) return true;
  if (!info.crc) return false;
  ::posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> buffer(std::size_t{1024} * 1024);
  uLong crc = crc32_z(0, nullptr, 0);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(input.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    crc = crc32_z(crc, buffer.data(), static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
  }
  return total == info.size && static_cast<std::uint32_t>(crc) == *info.crc;
}

// Streams one entry into its file. The data must be exactly as long as the
// archive says: an entry that runs longer is stopped there, so no archive
// expands beyond the sizes it declares (and that were checked against the free
// space). A file left unfinished is removed.
Status write_entry(ZipEntryStream& stream, const std::string& name, const fs::path& target,
                   std::uint64_t declared, const fs::path& shown) {
  auto file = create_for_writing(target);
  if (!file) return creation_failure(target, errno, shown);
  auto failed = [&](std::string text) {
    file->reset();
    ::unlink(target.c_str());
    return fail("Распаковка {}: {}", name, text);
  };
  std::array<char, kStreamStep> buffer;
  std::uint64_t written = 0;
  for (;;) {
    // One byte beyond the declared size is enough to tell that there is more.
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), declared - written + 1));
    auto read = stream.read(buffer.data(), step);
    if (!read) return failed(read.error());
    if (*read == 0) break;
    if (written + *read > declared) {
      return failed(
          fmt::format("данные записи длиннее указанного в архиве размера ({} байт)", declared));
    }
    if (auto done = base::write_all(file->get(), buffer.data(), *read); !done) {
      const int error = errno;
      if (const DiskFault fault = disk_fault_of(error); fault != DiskFault::none) {
        failed(done.error());
        return fail(disk_fault_text(fault, shown, declared - written));
      }
      return failed(done.error());
    }
    written += *read;
  }
  if (written != declared) {
    return failed(
        fmt::format("данные записи короче указанного в архиве размера (получено {} из {} байт)",
                    written, declared));
  }
  if (int error = file->close(); error != 0) {
    ::unlink(target.c_str());
    if (const DiskFault fault = disk_fault_of(error); fault != DiskFault::none) {
      return fail(disk_fault_text(fault, shown));
    }
    return fail("Распаковка {}: {}", name, base::system_error_text(error));
  }
  return {};
}

Status extract_entry(const ZipReader& reader, std::uint64_t index, const fs::path& archive,
                     const fs::path& destination, const std::optional<fs::path>& reused) {
  auto stream = reader.open_entry(index);
  if (!stream) return fail("{}: запись {}: {}", path_text(archive), index, stream.error());
  auto raw_name = reader.entry_name(index);
  if (!raw_name) return fail("{}: запись {}: {}", path_text(archive), index, raw_name.error());
  std::string name = backslashes_to_slashes(*raw_name);
  auto target = entry_target(destination, name);
  if (!target) return {};
  const fs::path shown = shown_folder(destination);
  TOLM_CHECK(create_folders(target->parent_path(), shown));
  // A file already there may be a link to the old folder's: it is replaced,
  // never written through.
  ::unlink(target->c_str());
  if (reused && ::link(reused->c_str(), target->c_str()) == 0) return {};
  auto info = reader.entry_info(index);
  if (!info) return fail("{}: запись {}: {}", path_text(archive), index, info.error());
  return write_entry(*stream, name, *target, info->size, shown);
}

// Writes the entries of `archive` under `destination`. Entries whose file in
// `reuse_from` already holds them are hard-linked from there instead, so they
// take no space; only what is written is checked against the free space.
Status extract_entries(const fs::path& archive, const fs::path& destination,
                       const std::optional<fs::path>& reuse_from) {
  auto file = open_for_reading(archive);
  if (!file) return fail("Открытие {}: {}", path_text(archive), file.error());
  auto reader = ZipReader::open(std::move(*file));
  if (!reader) return fail("Чтение архива {}: {}", path_text(archive), reader.error());
  const std::uint64_t count = reader->entry_count();
  std::vector<std::optional<fs::path>> reused(static_cast<std::size_t>(count));
  // Refused before anything is written when the entries cannot fit. Entries
  // that cannot be read count nothing here; extraction reports them.
  std::uint64_t needed = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto name = reader->entry_name(i);
    auto info = reader->entry_info(i);
    if (!name || !info) continue;
    const std::string slashed = backslashes_to_slashes(*name);
    if (!entry_target(destination, slashed)) continue;
    if (reuse_from) {
      if (auto old = entry_target(*reuse_from, slashed);
          old && file_holds_entry(*old, *info, true)) {
        reused[static_cast<std::size_t>(i)] = std::move(*old);
        continue;
      }
    }
    needed += info->size;
  }
  if (const auto free = free_space(destination); free && *free < needed) {
    return fail(disk_fault_text(DiskFault::no_space, shown_folder(destination), needed));
  }
  TOLM_CHECK(create_folders(destination, shown_folder(destination)));
  for (std::uint64_t i = 0; i < count; ++i) {
    TOLM_CHECK(
        extract_entry(*reader, i, archive, destination, reused[static_cast<std::size_t>(i)]));
  }
  return {};
}

// Whether `folder` holds every entry of `archive`: each file of the entry's
// size and, when `read_contents` is set, its CRC-32. Files beyond the
// archive's do not matter.
bool folder_holds_archive(const fs::path& archive, const fs::path& folder, bool read_contents) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return false;
  auto file = open_for_reading(archive);
  if (!file) return false;
  auto reader = ZipReader::open(std::move(*file));
  if (!reader) return false;
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
    auto name = reader->entry_name(i);
    auto info = reader->entry_info(i);
    if (!name || !info) return false;
    const auto target = entry_target(folder, backslashes_to_slashes(*name));
    if (target && !file_holds_entry(*target, *info, read_contents)) return false;
  }
  return true;
}

// The unpacking of an archive into `target` happens here first, beside it.
fs::path staging_folder(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".unpacking");
}
// Where the old folder waits while the new one takes its place, on file
// systems that cannot exchange two names in one step.
fs::path replaced_folder(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".replaced");
}

// The record of the archive signature a folder was unpacked from, beside it:
// it outlives `.gver`, so a full check or a lost `.gver` need not unpack a
// folder that is already its archive's content.
fs::path unpacked_record(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".unpacked");
}

std::string read_unpacked_record(const fs::path& target) {
  auto text = base::read_file(unpacked_record(target));
  if (!text) return {};
  std::string signature = std::move(*text);
  while (!signature.empty() && (signature.back() == '\n' || signature.back() == '\r')) {
    signature.pop_back();
  }
  return signature;
}

bool exists_at(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Files the old folder holds beyond the archive stay, as they would after an
// extraction over the folder: hard links (or copies where links cannot be
// made) into the new folder. A link is carried as a link.
// A full or read-only disk is told with `shown`, the folder the player knows,
// not the hidden staging folder.
Status carry_over_extras(const fs::path& old_folder, const fs::path& new_folder,
                         const fs::path& shown) {
  std::error_code error;
  fs::recursive_directory_iterator walk(old_folder, error);
  if (error) return {};
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) return fail("Чтение {}: {}", path_text(old_folder), base::system_error_text(error));
    const fs::path from = walk->path();
    const fs::path to = new_folder / fs::relative(from, old_folder);
    const fs::file_status from_status = walk->symlink_status(error);
    const fs::file_status to_status = fs::symlink_status(to, error);
    if (to_status.type() != fs::file_type::not_found) {
      // The archive's own entry wins; a folder of the same name is merged.
      if (fs::is_directory(from_status) && !fs::is_directory(to_status))
        walk.disable_recursion_pending();
      continue;
    }
    error.clear();
    if (fs::is_directory(from_status)) {
      fs::create_directory(to, error);
    } else if (fs::is_symlink(from_status)) {
      fs::copy_symlink(from, to, error);
    } else if (fs::is_regular_file(from_status)) {
      if (::link(from.c_str(), to.c_str()) != 0) {
        if (auto copied = copy_file_contents(from, to); !copied) {
          return creation_failure(to, errno, shown);
        }
      }
    }
    if (error) return creation_failure(to, error.value(), shown);
  }
  return {};
}

// Puts the complete `staging` in the place of `target`: in one step where the
// file system can exchange two names, so the folder is always there, either
// old or new. Elsewhere the old folder steps aside first; should the new one
// not follow, the old one goes back, and a kill in between is mended by the
// next remove_unpack_leftovers.
Status swap_into_place(const fs::path& staging, const fs::path& target) {
  auto moved = [&](const fs::path& from, const fs::path& to) -> Status {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return creation_failure(to, errno, target.parent_path());
  };
  if (!exists_at(target)) return moved(staging, target);
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    remove_tree(staging);  // the old folder, now under the staging name
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return creation_failure(target, errno, target.parent_path());
  }
  const fs::path replaced = replaced_folder(target);
  TOLM_CHECK(moved(target, replaced));
  if (auto placed = moved(staging, target); !placed) {
    ::rename(replaced.c_str(), target.c_str());
    return placed;
  }
  // The new folder's name is on disk before the old folder goes.
  if (const int error = sync_folder(target.parent_path()); error != 0) {
    return fail(flush_failure_text(error, target.parent_path()));
  }
  remove_tree(replaced);
  return {};
}

// Records beside `target` that it holds the content of the archive of
// `signature`, once what it holds is on disk.
Status record_unpacked(const fs::path& target, const std::string& signature) {
  const fs::path shown = target.parent_path();
  if (const int error = sync_file_system(target); error != 0) {
    return fail(flush_failure_text(error, shown));
  }
  if (signature.empty()) return {};
  const fs::path record = unpacked_record(target);
  if (const int error = base::replace_file_contents(record, signature + "\n"); error != 0) {
    if (disk_fault_of(error) != DiskFault::none) return fail(flush_failure_text(error, shown));
    return fail("Запись {}: {}", path_text(record), base::system_error_text(error));
  }
  return {};
}

// Unpacks `archive` into `target` so that the folder is at any moment either
// the old one or the complete new one, and records `signature` beside it once
// the new one is in place. What an interrupted earlier run left beside it goes
// first.
Status unpack_into_place(const fs::path& archive, const fs::path& target,
                         const std::string& signature) {
  if (target == archive) return creation_failure(target, EEXIST, target.parent_path());
  remove_unpack_leftovers(target);
  const fs::path staging = staging_folder(target);
  const fs::path record = unpacked_record(target);
  auto unpacked = [&]() -> Status {
    std::error_code error;
    const bool had_folder = fs::is_directory(fs::symlink_status(target, error));
    TOLM_CHECK(extract_entries(archive, staging,
                               had_folder ? std::optional<fs::path>(target) : std::nullopt));
    if (had_folder) TOLM_CHECK(carry_over_extras(target, staging, target.parent_path()));
    // The old record no longer describes the folder once it is swapped.
    ::unlink(record.c_str());
    return swap_into_place(staging, target);
  }();
  if (!unpacked) {
    remove_unpack_leftovers(target);
    return unpacked;
  }
  return record_unpacked(target, signature);
}

// Brings the folder of an archive that is not vouched for to the archive's
// content. Nothing is written when the record beside it names the same
// archive and the folder holds every entry (read in full by a full check, by
// size otherwise); a folder found otherwise loses its record at once, before
// anything else, so that no later check takes it for the archive's content.
// A folder without the record is read in full: where it holds every entry,
// only the record is written. True when it unpacked.
Result<bool> refresh_archive_folder(const fs::path& archive, const fs::path& target,
                                    const std::string& signature, bool full,
                                    const std::function<Status()>& before_unpack) {
  remove_unpack_leftovers(target);
  const bool recorded = !signature.empty() && read_unpacked_record(target) == signature;
  bool holds = false;
  if (recorded) {
    holds = folder_holds_archive(archive, target, full);
    if (!holds) {
      if (::unlink(unpacked_record(target).c_str()) != 0 && errno != ENOENT) {
        return creation_failure(unpacked_record(target), errno, target.parent_path());
      }
      if (const int error = sync_folder(target.parent_path()); error != 0) {
        return fail(flush_failure_text(error, target.parent_path()));
      }
    }
  } else if (!signature.empty() && folder_holds_archive(archive, target, true)) {
    holds = true;
    TOLM_CHECK(record_unpacked(target, signature));
  }
  if (holds) {
    base::log_info("check_files: папка {} уже распакована из этого архива",
                   path_text(target.filename()));
    return false;
  }
  if (before_unpack) TOLM_CHECK(before_unpack());
  TOLM_CHECK(unpack_into_place(archive, target, signature));
  return true;
}

}  // namespace

std::uint64_t unpacking_room(const fs::path& archive, const fs::path& target) {
  auto file = open_for_reading(archive);
  if (!file) return 0;
  auto reader = ZipReader::open(std::move(*file));
  if (!reader) return 0;
  std::uint64_t room = 0;
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
    auto name = reader->entry_name(i);
    auto info = reader->entry_info(i);
    if (!name || !info) continue;
    const auto held = entry_target(target, backslashes_to_slashes(*name));
    if (held && !file_holds_entry(*held, *info, false)) room += info->size;
  }
  return room;
}

Status extract_archive(const fs::path& archive, const fs::path& destination) {
  return extract_entries(archive, destination, std::nullopt);
}

fs::path archive_target_folder(const fs::path& archive) {
  // A name that begins with its only dot (".zip") has no extension and keeps
  // its name.
  fs::path target = archive;
  target.replace_extension();
  return target;
}

bool archive_folder_vouched(const fs::path& archive, std::string_view signature) {
  const fs::path target = archive_target_folder(archive);
  std::error_code error;
  return !signature.empty() && fs::is_directory(target, error) &&
         read_unpacked_record(target) == signature;
}

void remove_unpack_leftovers(const fs::path& target) {
  remove_tree(staging_folder(target));
  // Killed between the two renames of a swap: the old folder goes back. Once
  // the new one is in place, the old one is of no use.
  const fs::path replaced = replaced_folder(target);
  if (!exists_at(replaced)) return;
  if (!exists_at(target) && ::rename(replaced.c_str(), target.c_str()) == 0) {
    sync_folder(target.parent_path());
    return;
  }
  if (exists_at(target)) remove_tree(replaced);
}

Result<bool> unpack_archives(const fs::path& game_dir, const ListingMap& listing,
                             const std::set<std::string, std::less<>>& unrecorded,
                             const VerifiedFilesCache& signatures, bool full,
                             const std::function<Status()>& before_unpack) {
  bool unpacked = false;
  for (const auto& [lookup, entry] : listing) {
    const std::string_view key = entry.path;
    if (!is_archive_key(key)) continue;
    auto archive = base::safe_join(game_dir, key);
    if (!archive) {
      base::log_warn("check_files: недопустимый ключ пропущен: {}", key);
      continue;
    }
    const fs::path target = archive_target_folder(*archive);
    const auto signature = signatures.find(lookup);
    const std::string known(signature != signatures.end() ? signature->second : std::string_view());
    std::error_code error;
    const bool folder = fs::is_directory(target, error);
    if (!unrecorded.contains(lookup) && folder &&
        (known.empty() || read_unpacked_record(target) == known)) {
      continue;
    }
    if (unrecorded.contains(lookup) || fs::is_regular_file(*archive, error)) {
      base::log_info("check_files: распаковка архива {}", key);
      TOLM_TRY(refreshed, refresh_archive_folder(*archive, target, known, full, before_unpack));
      unpacked = unpacked || *refreshed;
      continue;
    }
    if (folder) continue;
    return fail(
        "Архив '{}' не найден на диске. Возможно, его удалил антивирус. Попробуйте запустить "
        "проверку файлов.",
        key);
  }
  return unpacked;
}

}  // namespace tolm::files
