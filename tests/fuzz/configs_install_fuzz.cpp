// The configuration archive installed into a game folder. Whatever it holds,
// nothing is written outside the game folder and the working folder, nothing
// there is a link, the client at the top of the game folder and the working
// folder's other contents stay as they were, an archive that changes has a
// backup of what it was; after a success the staging folders and the archive
// are gone and each file of a top folder X of the archive is under X/X.
#include <map>
#include <string>

#include "files/archive_unpack.hpp"
#include "files/configs_install.hpp"
#include "fuzz_support.hpp"

using namespace tolm;
namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string>& game_files() {
  static const std::map<std::string, std::string> files = {
      {"TolmClient.exe", "client\n"},
      {"gui/gui.rfs", fuzz::stored_zip({{"a.txt", "old a"}, {"keep.txt", "keep"}})},
      {"data/data/old.txt", "old\n"},
  };
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = fuzz::fresh_scratch_folder();
  const fs::path game = root / "game";
  const fs::path work = root / "work";
  const fs::path reference = root / "reference";
  const fs::path archive = work / "configs.zip";
  for (const auto& [name, bytes] : game_files()) {
    fs::create_directories((game / name).parent_path());
    fuzz::write_bytes(game / name, bytes);
  }
  fs::create_directories(work / "patch");
  fuzz::write_bytes(work / "patch" / "kept.txt", "another user of the working folder\n");
  fuzz::write_bytes(archive, fuzz::as_text(data, size));
  const bool unpacks = files::extract_archive(archive, reference).has_value();

  const auto installed = files::install_configs(game, work, archive);

  fuzz::require_only_below(root, {game, work, reference}, "installing the configuration");
  fuzz::require(
      fuzz::read_bytes(work / "patch" / "kept.txt") == "another user of the working folder\n",
      "the working folder's other contents stay");
  const auto after = fuzz::files_below(game);
  fuzz::require(after.contains("TolmClient.exe") &&
                    after.at("TolmClient.exe") == game_files().at("TolmClient.exe"),
                "the client at the top of the game folder stays");
  for (const auto& [name, bytes] : game_files()) {
    if (!name.ends_with(".rfs")) continue;
    const auto it = after.find(name);
    fuzz::require(it != after.end(), "an archive of the game folder stays", name);
    if (it->second == bytes) continue;
    const auto backup = after.find("backups/" + name);
    fuzz::require(backup != after.end() && backup->second == bytes,
                  "a changed archive has a backup of what it was", name);
  }

  if (!installed) return 0;
  fuzz::require(unpacks, "an archive that installs unpacks");
  std::error_code error;
  fuzz::require(!fs::exists(work / "configs_s", error) && !fs::exists(work / "configs_t", error) &&
                    !fs::exists(archive, error),
                "an install leaves no staging folder and no archive");
  for (const auto& [name, bytes] : fuzz::files_below(reference)) {
    // Files at the top of the archive are not installed.
    if (name.find('/') == std::string::npos || fuzz::lands_elsewhere(name)) continue;
    const std::string placed = name.substr(0, name.find('/')) + "/" + name;
    if (fuzz::inside_archive_folder(game, placed)) continue;
    const auto it = after.find(placed);
    fuzz::require(it != after.end(), "each file of an installed archive is in its place", placed);
    if (!name.ends_with(".rfs")) {
      fuzz::require(it->second == bytes, "each file of an installed archive has its content",
                    placed);
    }
  }
  return 0;
}
