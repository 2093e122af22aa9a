#pragma once
// Application of the numbered patch archives ('patches/<number>-<name>.zip'):
// they are extracted in number order into one working folder, which is then
// laid over the game folder. A folder X beside an existing archive X.rfs
// replaces entries of that archive (after a one-time backup under "backups");
// any other folder is copied.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "files/distribution_keys.hpp"

namespace tolm::files {

// The number of a patch key: the first run of digits in the name that is
// followed by '-' and at least one more character; none for a key that is no
// patch (or whose number does not fit 64 bits).
std::optional<std::int64_t> parse_patch_number(std::string_view key);

// Reduces a leading doubled "tolmmod\tolmmod" (ASCII case ignored) to "tolmmod"
// until it no longer applies.
std::string reduce_tolmmod_path(std::string folder_path);

// Applies every patch of the sync's listing map from scratch, in number order.
// Uses the folder "patch" in the private working folder, under lock_work_dir().
// True when an archive or a file was rewritten: laying a patch again over
// what holds it writes nothing.
Result<bool> apply_patches(const std::filesystem::path& game_dir, const ListingMap& listing);

// What laying the listed patches again would find in the game folder.
struct PatchedFiles {
  // The candidates that hold what the patches lay over them: an `.rfs` whose
  // backup under "backups" has the expected signature and that is that
  // backup with the patches laid over it, or a file that holds the bytes the
  // last patch gives it.
  std::set<std::string, std::less<>> holding;
  // With `every_file`: every archive and file the patches write holds it
  // already, so laying them again would write nothing.
  bool all_laid = true;
};
// `candidates`: path form of a file (letter case as on disk) → its expected
// signature. Extracts the patches into the private working folder, under
// lock_work_dir(). Without listed patches nothing holds them and all are laid.
PatchedFiles look_at_patched_files(
    const std::filesystem::path& game_dir, const ListingMap& listing,
    const std::map<std::string, std::string, std::less<>>& candidates, bool every_file);

// The files the listed patches may lay their bytes over, by lookup key, told
// from the names in the patches on disk, none extracted: for an entry
// a/b/c.txt the file a/b/c.txt, which gets the length of the entry in the
// last patch that holds it, and the archives a.rfs and a/b.rfs, whose length
// is not told (none). More than the patches write, never less, except for a
// patch that cannot be read.
std::map<std::string, std::optional<std::uint64_t>, std::less<>> files_patches_lay_over(
    const std::filesystem::path& game_dir, const ListingMap& listing);

// Lays `source` over the game folder; `prefix` is the place in the game folder
// that `source` corresponds to ('\' separated, empty for the top). Files lying
// directly in the top `source` are not applied. A link at a copied file's place
// is replaced, not written through.
Status apply_patches_with_backup(const std::filesystem::path& game_dir,
                                 const std::filesystem::path& source, std::string_view prefix);

}  // namespace tolm::files
