#include "files/distribution_keys.hpp"

#include <algorithm>
#include <array>

#include "base/paths.hpp"

namespace tolm::files {

namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view text, std::string_view entry) {
  return text.size() == entry.size() &&
         std::equal(text.begin(), text.end(), entry.begin(),
                    [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

bool starts_ignoring_case(std::string_view text, std::string_view entry) {
  return text.size() >= entry.size() && equals_ignoring_case(text.substr(0, entry.size()), entry);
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
  std::transform(lookup.begin(), lookup.end(), lookup.begin(), ascii_lower);
  return lookup;
}

bool is_protected_key(std::string_view key) {
  if (key.empty() || key.back() == '/') return true;
  const std::string path = path_form(key);
  for (const auto folder : kProtectedFolders) {
    if (starts_ignoring_case(path, folder)) return true;
  }
  for (const auto name : kLauncherFiles) {
    if (equals_ignoring_case(path, name)) return true;
  }
  for (const auto& guarded : kGuardedFolders) {
    if (!starts_ignoring_case(path, guarded.folder)) continue;
    const std::string_view rest = std::string_view(path).substr(guarded.folder.size());
    if (rest.find('/') != std::string_view::npos) return true;
    return !equals_ignoring_case(rest, guarded.managed_file);
  }
  return false;
}

bool is_unsafe_key(std::string_view key) {
  return !base::safe_join(".", key).has_value();
}

bool is_archive_key(std::string_view key) {
  const std::string lookup = lookup_key(key);
  return lookup.ends_with(".zip") && lookup.find("patches") == std::string::npos;
}

std::string normalize_key(std::string_view key) {
  std::string folder = lookup_key(key);
  if (folder.ends_with(".zip")) folder.resize(folder.size() - 4);
  if (!folder.ends_with('/')) folder += '/';
  return folder;
}

bool key_in_set(std::string_view key, const FolderSet& folders) {
  if (folders.empty()) return false;
  const std::string lookup = lookup_key(key);
  return std::any_of(folders.begin(), folders.end(),
                     [&lookup](const std::string& folder) { return lookup.starts_with(folder); });
}

void drop_keys_in_set(ListingMap& listing, const FolderSet& folders) {
  if (folders.empty()) return;
  std::erase_if(listing,
                [&folders](const auto& item) { return key_in_set(item.second.path, folders); });
}

}  // namespace tolm::files
