#include "files/folder_scan.hpp"

#include <string_view>
#include <vector>

#include "base/paths.hpp"
#include "files/client_manifest.hpp"
#include "files/folder_listing.hpp"

namespace tolm::files {

Result<bool> scan_folder_files(const std::filesystem::path& game_dir, std::string_view client_url) {
  if (base::is_file(game_dir / ".gver") || base::is_file(game_dir / ".cver")) return true;
  TOLM_TRY(manifest, load_client_manifest(client_url));
  // A folder at a time: a folder that is not there costs one call for all of
  // its files, and one that is, one read of its entries.
  std::vector<std::string_view> paths;
  paths.reserve(manifest->size());
  for (const auto& [lookup, entry] : *manifest) paths.push_back(entry.path);
  TreeLook tree(game_dir, std::move(paths), {".download", ".download.state"});
  for (std::size_t folder = 0; folder < tree.folders(); ++folder) {
    tree.look_in(folder);
    for (const std::uint32_t file : tree.files_in(folder)) {
      if (tree.look(file).regular || tree.side_file(file, 0) == SideFile::regular ||
          tree.side_file(file, 1) == SideFile::regular) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace tolm::files
