/*
 * Classifies distribution keys by matching them, without regard to ASCII case and with '\' read as
 * '/', against fixed folder and file lists. It also builds the lower-cased folder forms that
 * key_in_set and drop_keys_in_set test lookup keys against.
 */
#include "files/distribution_keys.hpp"

#include <algorithm>
#include <array>

#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace tolm::files {

namespace {

// A key's character as its lower-cased path form has it ('\\' read as '/').
char path_char(char c) {
  return c == '\\' ? '/' : base::ascii_lower(c);
}

// Whether the key's path form equals `entry` ignoring ASCII case, or starts
// with it; the path form is not made.
bool equals_as_path(std::string_view key, std::string_view entry) {
  // Only the key side goes through path_char; the entry side is just lowered. So "LOGS\" matches
  // "logs/", but a '\' in an entry never matches.
  return key.size() == entry.size() &&
         std::equal(key.begin(), key.end(), entry.begin(),
                    [](char a, char b) { return path_char(a) == base::ascii_lower(b); });
}

bool starts_as_path(std::string_view key, std::string_view entry) {
  return key.size() >= entry.size() && equals_as_path(key.substr(0, entry.size()), entry);
}

constexpr std::array<std::string_view, 4> kProtectedFolders = {"logs/", "backups/", "screenshot/",
                                                               "Weber_log/"};
constexpr std::array<std::string_view, 4> kLauncherFiles = {".gver", ".cver", "devmode.json",
                                                            "client.manifest.json"};

struct GuardedFolder {
  std::string_view folder;
  std::string_view managed_file;
};
constexpr std::array<GuardedFolder, 2> kGuardedFolders = {
    {{"env/", "option.cfg"}, {"gmark/", "readme.txt"}}};

}  // namespace

std::string path_form(std::string_view key) {
  std::string path(key);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string lookup_key(std::string_view key) {
  std::string lookup = path_form(key);
  for (char& c : lookup) c = base::ascii_lower(c);
  return lookup;
}

bool is_protected_key(std::string_view key) {
  // An empty key, or one ending in '/', names a folder rather than a file, so the check always
  // leaves it alone.
  if (key.empty() || key.back() == '/') return true;
  for (const auto folder : kProtectedFolders) {
    if (starts_as_path(key, folder)) return true;
  }
  for (const auto name : kLauncherFiles) {
    if (equals_as_path(key, name)) return true;
  }
  // Only the first guarded folder that matches decides. Inside it, only the managed file lying
  // directly there is checked: "env/option.cfg" is not protected, while "env/other.cfg" and
  // "env/sub/option.cfg" are.
  for (const auto& guarded : kGuardedFolders) {
    if (!starts_as_path(key, guarded.folder)) continue;
    const std::string_view rest = key.substr(guarded.folder.size());
    // The rest is still the raw key, so both separators have to be looked for.
    if (rest.find_first_of("/\\") != std::string_view::npos) return true;
    return !equals_as_path(rest, guarded.managed_file);
  }
  return false;
}

bool is_unsafe_key(std::string_view key) {
  return !base::is_safe_relative_name(key);
}

bool is_archive_key(std::string_view key) {
  // As its lookup key would be tested, without making it: checked for every
  // listed file.
  constexpr std::string_view kSuffix = ".zip";
  constexpr std::string_view kPatches = "patches";
  if (key.size() < kSuffix.size() ||
      !equals_as_path(key.substr(key.size() - kSuffix.size()), kSuffix)) {
    return false;
  }
  // Every offset is tried, so "patches" anywhere and in any case rejects the key:
  // "Data/Patches_1.zip" and "mypatches.zip" are both kept out.
  for (std::size_t at = 0; at + kPatches.size() <= key.size(); ++at) {
    if (equals_as_path(key.substr(at, kPatches.size()), kPatches)) return false;
  }
  return true;
}

std::string normalize_key(std::string_view key) {
  std::string folder = lookup_key(key);
  // The key is lowered first, so ".ZIP" is cut too: "Maps\Town.ZIP" gives "maps/town.zip", then
  // "maps/town/".
  if (folder.ends_with(".zip")) folder.resize(folder.size() - 4);
  if (!folder.ends_with('/')) folder += '/';
  return folder;
}

bool key_in_set(std::string_view key, const FolderSet& folders) {
  if (folders.empty()) return false;
  const std::string lookup = lookup_key(key);
  // A member ending in '/', as normalize_key makes them, matches only keys inside that folder:
  // "maps/town/" takes "maps/town/a" but not "maps/townhall".
  return std::any_of(folders.begin(), folders.end(),
                     [&lookup](const std::string& folder) { return lookup.starts_with(folder); });
}

void drop_keys_in_set(ListingMap& listing, const FolderSet& folders) {
  if (folders.empty()) return;
  // Each entry is judged by its listed path rather than its map key; key_in_set lowers the path,
  // so both give the same answer.
  erase_if(listing, [&folders](const auto& item) { return key_in_set(item.second.path, folders); });
}

}  // namespace tolm::files
