// A numbered patch applied to a game folder: the input is the patch archive
// ("patches/1-fuzz.zip"). Whatever it holds, nothing is written outside the
// game folder and the working folder, nothing there is a link, the files at
// the top of the game folder stay as they were, an archive that changes has a
// backup of what it was, and after a success each file of the patch is in its
// place. An input that starts with "patches/" is a listing key instead, whose
// number is read exactly as its grammar says.
#include <stdlib.h>

#include <charconv>
#include <map>
#include <regex>
#include <string>

#include "base/paths.hpp"
#include "files/archive_unpack.hpp"
#include "files/patch_apply.hpp"
#include "fuzz_support.hpp"

using namespace tolm;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPatchKey = "patches/1-fuzz.zip";

// The first run of digits followed by '-' and one more character of the
// name between "patches/" and ".zip"; none when that run does not fit.
std::optional<std::int64_t> reference_number(std::string_view key) {
  if (key.size() < 12 || !key.starts_with("patches/") || !key.ends_with(".zip")) {
    return std::nullopt;
  }
  const std::string stem(key.substr(8, key.size() - 12));
  static const std::regex kNumbered(R"((\d+)-[\s\S])");
  std::smatch match;
  if (!std::regex_search(stem, match, kNumbered)) return std::nullopt;
  std::int64_t number = 0;
  const std::string digits = match[1].str();
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

void check_key(std::string_view key) {
  fuzz::require(files::parse_patch_number(key) == reference_number(key),
                "a patch number is read as its grammar says", fuzz::quoted(key));
}

// The game folder before the patch: a client, an archive of the game's kind
// and a file in a folder.
const std::map<std::string, std::string>& game_files() {
  static const std::map<std::string, std::string> files = {
      {"TolmClient.exe", "client\n"},
      {"maps.rfs", fuzz::stored_zip({{"town.dds", "town"}, {"gui/b.dds", "b"}})},
      {"data/old.txt", "old\n"},
  };
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The working folder lies in the scratch folder, never in the user's cache.
  const fs::path& root = fuzz::fresh_scratch_folder();
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  if (input.starts_with("patches/")) {
    check_key(input);
    return 0;
  }
  check_key(kPatchKey);

  const fs::path& root = fuzz::fresh_scratch_folder();
  const fs::path game = root / "game";
  const fs::path cache = root / "cache";
  const fs::path reference = root / "reference";
  for (const auto& [name, bytes] : game_files()) {
    fs::create_directories((game / name).parent_path());
    fuzz::write_bytes(game / name, bytes);
  }
  fs::create_directories(game / "patches");
  const fs::path patch = game / "patches" / "1-fuzz.zip";
  fuzz::write_bytes(patch, input);
  // What the patch holds, unpacked as the patcher unpacks it.
  const bool unpacks = files::extract_archive(patch, reference).has_value();

  files::ListingMap listing;
  listing.insert_or_assign("patches/1-fuzz.zip", files::ListingEntry{kPatchKey, size});
  listing.insert_or_assign("tolmclient.exe", files::ListingEntry{"TolmClient.exe", 7});
  const auto applied = files::apply_patches(game, listing);

  fuzz::require_only_below(root, {game, cache, reference}, "applying a patch");

  const auto after = fuzz::files_below(game);
  for (const auto& [name, bytes] : game_files()) {
    const auto it = after.find(name);
    fuzz::require(it != after.end(), "a file of the game folder stays", name);
    if (name.find('/') != std::string::npos) continue;
    if (name.ends_with(".rfs")) {
      if (it->second == bytes) continue;
      // A patch may bring its own backup, which then stays.
      if (fs::exists(reference / "backups" / name)) continue;
      const auto backup = after.find("backups/" + name);
      fuzz::require(backup != after.end() && backup->second == bytes,
                    "a changed archive has a backup of what it was", name);
    } else {
      fuzz::require(it->second == bytes, "a file at the top of the game folder is never patched",
                    name);
    }
  }

  if (!applied) return 0;
  fuzz::require(unpacks, "a patch that applies unpacks", applied ? "" : applied.error());
  for (const auto& [name, bytes] : fuzz::files_below(reference)) {
    // Files at the top of a patch are not applied; folder names holding a
    // '\' or the doubled mod folder land elsewhere by design.
    if (name.find('/') == std::string::npos || fuzz::lands_elsewhere(name) ||
        fuzz::inside_archive_folder(game, name)) {
      continue;
    }
    const auto it = after.find(name);
    fuzz::require(it != after.end(), "each file of an applied patch is in its place", name);
    if (!name.ends_with(".rfs")) {
      fuzz::require(it->second == bytes, "each file of an applied patch has its content", name);
    }
  }
  return 0;
}
