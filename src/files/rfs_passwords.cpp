/*
 * Holds the password table compiled in from the configuration and answers a lookup by comparing a
 * normalized copy of the path with each row, character by character, with ASCII case ignored on
 * both sides.
 */
#include "files/rfs_passwords.hpp"

#include <string>

#include "base/utf8.hpp"

namespace tolm::files {

namespace {

// The values are data of the game's file format, kept in the configuration.
constexpr RfsArchivePassword kPasswords[] = {
#include "../../config/rfs_archive_passwords.inc"
};

}  // namespace

std::span<const RfsArchivePassword> rfs_archive_passwords() {
  return kPasswords;
}

std::optional<std::string_view> rfs_password_for(std::string_view relative_path) {
  std::string wanted(relative_path);
  // Backslashes become '/', so "Data\\A.rfs" matches a row "data/a.rfs".
  for (char& c : wanted) c = c == '\\' ? '/' : base::ascii_lower(c);
  for (const RfsArchivePassword& row : kPasswords) {
    if (row.archive.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < wanted.size() && same; ++i) {
      same = base::ascii_lower(row.archive[i]) == wanted[i];
    }
    if (same) return row.password;
  }
  return std::nullopt;
}

}  // namespace tolm::files
