#include "files/archive_unpack.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "files/distribution_keys.hpp"
#include "files/file_io.hpp"
#include "files/zip_reader.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStreamStep = std::size_t{8} * 1024;

std::string path_text(const fs::path& path) {
  return base::to_valid_utf8(path.string());
}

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

// The bytes the entries to be written say they hold. Entries that cannot be
// read count nothing here; extraction reports them.
std::uint64_t declared_size(const ZipReader& reader, const fs::path& destination) {
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    auto name = reader.entry_name(i);
    auto info = reader.entry_info(i);
    if (name && info && entry_target(destination, backslashes_to_slashes(*name))) {
      total += info->size;
    }
  }
  return total;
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
    if (auto done = write_all(file->get(), buffer.data(), *read); !done) {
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
                     const fs::path& destination) {
  auto stream = reader.open_entry(index);
  if (!stream) return fail("{}: запись {}: {}", path_text(archive), index, stream.error());
  auto raw_name = reader.entry_name(index);
  if (!raw_name) return fail("{}: запись {}: {}", path_text(archive), index, raw_name.error());
  auto info = reader.entry_info(index);
  if (!info) return fail("{}: запись {}: {}", path_text(archive), index, info.error());
  std::string name = backslashes_to_slashes(*raw_name);
  auto target = entry_target(destination, name);
  if (!target) return {};
  const fs::path shown = shown_folder(destination);
  TOLM_CHECK(create_folders(target->parent_path(), shown));
  return write_entry(*stream, name, *target, info->size, shown);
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
Status carry_over_extras(const fs::path& old_folder, const fs::path& new_folder) {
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
          return creation_failure(to, errno, new_folder);
        }
      }
    }
    if (error) return creation_failure(to, error.value(), new_folder);
  }
  return {};
}

// Puts the complete `staging` in the place of `target`: in one step where the
// file system can exchange two names, so the folder is always there, either
// old or new.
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
  TOLM_CHECK(moved(staging, target));
  remove_tree(replaced);
  return {};
}

// Unpacks `archive` into `target` so that the folder is at any moment either
// the old one or the complete new one. What an interrupted earlier run left
// beside it goes first.
Status unpack_into_place(const fs::path& archive, const fs::path& target) {
  if (target == archive) return creation_failure(target, EEXIST, target.parent_path());
  remove_unpack_leftovers(target);
  const fs::path staging = staging_folder(target);
  auto unpacked = [&]() -> Status {
    TOLM_CHECK(extract_archive(archive, staging));
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(target, error))) {
      TOLM_CHECK(carry_over_extras(target, staging));
    }
    return swap_into_place(staging, target);
  }();
  if (!unpacked) remove_unpack_leftovers(target);
  sync_folder(target.parent_path());
  return unpacked;
}

}  // namespace

Status extract_archive(const fs::path& archive, const fs::path& destination) {
  auto file = open_for_reading(archive);
  if (!file) return fail("Открытие {}: {}", path_text(archive), file.error());
  auto reader = ZipReader::open(std::move(*file));
  if (!reader) return fail("Чтение архива {}: {}", path_text(archive), reader.error());
  // Refused before anything is written when the entries cannot fit.
  const std::uint64_t needed = declared_size(*reader, destination);
  if (const auto free = free_space(destination); free && *free < needed) {
    return fail(disk_fault_text(DiskFault::no_space, shown_folder(destination), needed));
  }
  TOLM_CHECK(create_folders(destination, shown_folder(destination)));
  std::uint64_t count = reader->entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    TOLM_CHECK(extract_entry(*reader, i, archive, destination));
  }
  return {};
}

fs::path archive_target_folder(const fs::path& archive) {
  // A name that begins with its only dot (".zip") has no extension and keeps
  // its name.
  fs::path target = archive;
  target.replace_extension();
  return target;
}

void remove_unpack_leftovers(const fs::path& target) {
  remove_tree(staging_folder(target));
  remove_tree(replaced_folder(target));
}

Status unpack_archives(const fs::path& game_dir, const ListingMap& listing,
                       std::span<const std::string> unpack_keys) {
  auto archive_path = [&](const std::string& key) { return base::safe_join(game_dir, key); };

  for (const std::string& key : unpack_keys) {
    if (!is_archive_key(key)) continue;
    auto archive = archive_path(key);
    if (!archive) {
      base::log_warn("check_files: недопустимый ключ пропущен: {}", key);
      continue;
    }
    base::log_info("check_files: распаковка архива {}", key);
    TOLM_CHECK(unpack_into_place(*archive, archive_target_folder(*archive)));
  }

  for (const auto& [lookup, entry] : listing) {
    const std::string& key = entry.path;
    if (!is_archive_key(key)) continue;
    auto archive = archive_path(key);
    if (!archive) {
      base::log_warn("check_files: недопустимый ключ пропущен: {}", key);
      continue;
    }
    fs::path target = archive_target_folder(*archive);
    std::error_code error;
    if (fs::is_directory(target, error)) continue;
    if (fs::is_regular_file(*archive, error)) {
      base::log_info("check_files: распаковка архива {}", key);
      TOLM_CHECK(unpack_into_place(*archive, target));
      continue;
    }
    return fail(
        "Архив '{}' не найден на диске. Возможно, его удалил антивирус. Попробуйте запустить "
        "проверку файлов.",
        key);
  }
  return {};
}

}  // namespace tolm::files
