#pragma once
// What makes a folder a game folder.
#include <filesystem>

namespace tolm::launcher {

// True when gui/gui.rfs and etc/etc.rfs are both regular files in the folder.
bool is_game_dir(const std::filesystem::path& dir);

}  // namespace tolm::launcher
