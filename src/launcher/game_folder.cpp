#include "launcher/game_folder.hpp"

#include <system_error>

namespace tolm::launcher {

bool is_game_dir(const std::filesystem::path& dir) {
  std::error_code error;
  return std::filesystem::is_regular_file(dir / "gui" / "gui.rfs", error) &&
         std::filesystem::is_regular_file(dir / "etc" / "etc.rfs", error);
}

}  // namespace tolm::launcher
