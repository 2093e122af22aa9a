/*
 * Tells a game folder apart by two resource files inside it.
 */
#include "launcher/game_folder.hpp"

#include "base/paths.hpp"

namespace tolm::launcher {

bool is_game_dir(const std::filesystem::path& dir) {
  return base::is_file(dir / "gui" / "gui.rfs") && base::is_file(dir / "etc" / "etc.rfs");
}

}  // namespace tolm::launcher
