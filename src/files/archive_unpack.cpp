#include "files/archive_unpack.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "files/distribution_keys.hpp"
#include "files/file_io.hpp"
#include "files/zip_reader.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStreamStep = 8 * 1024;

std::string path_text(const fs::path& path) {
  return base::to_valid_utf8(path.string());
}

std::string backslashes_to_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Status create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("Создание {}: {}", path_text(folder), base::system_error_text(error));
  return {};
}

Status extract_entry(const ZipReader& reader, std::uint64_t index, const fs::path& archive,
                     const fs::path& destination) {
  auto stream = reader.open_entry(index);
  if (!stream) return fail("{}: запись {}: {}", path_text(archive), index, stream.error());
  auto raw_name = reader.entry_name(index);
  if (!raw_name) return fail("{}: запись {}: {}", path_text(archive), index, raw_name.error());
  std::string name = backslashes_to_slashes(*raw_name);
  // Folder entries and names with empty, "." or ".." parts (and anything else
  // that could leave the destination) are passed over without a word.
  if (name.empty() || name.ends_with('/')) return {};
  auto target = base::safe_join(destination, name);
  if (!target) return {};

  if (auto made = create_folders(target->parent_path()); !made) return made;
  auto file = create_for_writing(*target);
  if (!file) return fail("Создание {}: {}", path_text(*target), file.error());
  std::array<char, kStreamStep> buffer;
  for (;;) {
    auto read = stream->read(buffer.data(), buffer.size());
    if (!read) return fail("Распаковка {}: {}", name, read.error());
    if (*read == 0) break;
    if (auto written = write_all(file->get(), buffer.data(), *read); !written) {
      return fail("Распаковка {}: {}", name, written.error());
    }
  }
  if (int error = file->close(); error != 0) {
    return fail("Распаковка {}: {}", name, base::system_error_text(error));
  }
  return {};
}

}  // namespace

Status extract_archive(const fs::path& archive, const fs::path& destination) {
  auto file = open_for_reading(archive);
  if (!file) return fail("Открытие {}: {}", path_text(archive), file.error());
  auto reader = ZipReader::open(std::move(*file));
  if (!reader) return fail("Чтение архива {}: {}", path_text(archive), reader.error());
  if (auto made = create_folders(destination); !made) return made;
  std::uint64_t count = reader->entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (auto done = extract_entry(*reader, i, archive, destination); !done) return done;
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

Status unpack_archives(const fs::path& game_dir, const ListingMap& listing,
                       std::span<const std::string> queued_remote_keys) {
  auto archive_path = [&](const std::string& key) { return base::safe_join(game_dir, key); };

  for (const std::string& key : queued_remote_keys) {
    if (!is_archive_key(key)) continue;
    auto archive = archive_path(key);
    if (!archive) {
      base::log_warn("check_files: недопустимый ключ пропущен: {}", key);
      continue;
    }
    base::log_info("check_files: распаковка архива {}", key);
    if (auto done = extract_archive(*archive, archive_target_folder(*archive)); !done) return done;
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
      if (auto done = extract_archive(*archive, target); !done) return done;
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
