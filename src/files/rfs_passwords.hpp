#pragma once
// The table of the game's encrypted .rfs archives and their passwords, and the
// lookup by an archive's path relative to the game folder.
#include <optional>
#include <span>
#include <string_view>

namespace tolm::files {

struct RfsArchivePassword {
  std::string_view archive;   // relative to the game folder, '/' separated
  std::string_view password;  // its characters are the password bytes
};

std::span<const RfsArchivePassword> rfs_archive_passwords();

// The password of the archive at `relative_path` ('\' or '/' separated, ASCII
// letter case ignored): the first matching row, or none for an archive whose
// new entries are stored unencrypted.
std::optional<std::string_view> rfs_password_for(std::string_view relative_path);

}  // namespace tolm::files
