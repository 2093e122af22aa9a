#pragma once
// The user's own folders a desktop names (xdg-user-dirs). Headless: the
// look-up lives in shell/gtk.
#include <filesystem>
#include <functional>
#include <optional>

namespace tolm::platform {

enum class UserFolder {
  desktop,
  documents,
  download,
  music,
  pictures,
  public_share,
  templates,
  videos
};

// The user's folder of that kind; none when the user has none set.
using UserFolderLookup = std::function<std::optional<std::filesystem::path>(UserFolder)>;

}  // namespace tolm::platform
