#pragma once
// Installation of the downloaded configuration archive into the game folder.
#include <filesystem>

#include "base/result.hpp"

namespace tolm::files {

// Extracts `archive` into "configs_s" of `work_dir`, moves each top-level
// folder X to "configs_t"/X/X, and lays "configs_t" over the game folder as a
// patch is laid. On success the staging folders and the archive are removed;
// after a failure they stay. Runs under lock_work_dir().
Status install_configs(const std::filesystem::path& game_dir, const std::filesystem::path& work_dir,
                       const std::filesystem::path& archive);

}  // namespace tolm::files
