#include "files/folder_scan.hpp"

#include "base/paths.hpp"
#include "files/client_manifest.hpp"

namespace tolm::files {

Result<bool> scan_folder_files(const std::filesystem::path& game_dir, std::string_view client_url) {
  if (base::is_file(game_dir / ".gver") || base::is_file(game_dir / ".cver")) return true;
  TOLM_TRY(manifest, load_client_manifest(client_url));
  for (const auto& [lookup, entry] : *manifest) {
    auto file = base::safe_join(game_dir, entry.path);
    if (!file) continue;  // the manifest reader already left such keys out
    const std::string name = file->string();
    for (const char* suffix : {"", ".download", ".download.state"}) {
      if (base::is_file(name + suffix)) return true;
    }
  }
  return false;
}

}  // namespace tolm::files
