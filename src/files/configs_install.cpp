/*
 * Installs a configs archive while holding the work-folder lock. It unpacks the archive into
 * configs_s, moves each top-level folder X to configs_t/X/X, lays configs_t over the game folder
 * with apply_patches_with_backup, then deletes both work folders and the archive.
 */
#include "files/configs_install.hpp"

#include "base/paths.hpp"
#include "files/archive_unpack.hpp"
#include "files/folder_listing.hpp"
#include "files/patch_apply.hpp"
#include "files/work_dir_lock.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

using base::path_text;

// Errors are dropped, so a path that is already gone is no failure.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

Status install_configs(const fs::path& game_dir, const fs::path& work_dir,
                       const fs::path& archive) {
  auto lock = lock_work_dir();
  const fs::path staging = work_dir / "configs_s";
  const fs::path arranged = work_dir / "configs_t";
  // Leftovers from an earlier run that stopped midway are cleared before unpacking.
  remove_quietly(staging);
  remove_quietly(arranged);

  TOLM_CHECK(extract_archive(archive, staging));

  TOLM_TRY(folders, list_subfolders(staging));
  // Made even when the archive has no folder, so that laying it over the game
  // folder finds it and applies nothing.
  std::error_code made;
  fs::create_directories(arranged, made);
  if (made) return fail("Создание {}: {}", path_text(arranged), base::system_error_text(made));
  for (const fs::path& folder : *folders) {
    const fs::path name = folder.filename();
    const fs::path outer = arranged / name;
    std::error_code error;
    fs::create_directories(outer, error);
    if (error) return fail("Создание {}: {}", path_text(outer), base::system_error_text(error));
    // The folder name appears twice, so staging folder "ui" becomes configs_t/ui/ui.
    const fs::path inner = outer / name;
    fs::rename(folder, inner, error);
    if (error) {
      return fail("Перемещение {} → {}: {}", path_text(folder), path_text(inner),
                  base::system_error_text(error));
    }
  }

  TOLM_CHECK(apply_patches_with_backup(game_dir, arranged, ""));

  // Runs only on success; after any failure the folders stay until the next call clears them.
  remove_quietly(staging);
  remove_quietly(arranged);
  std::error_code ignored;
  fs::remove(archive, ignored);
  return {};
}

}  // namespace tolm::files
