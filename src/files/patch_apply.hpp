#pragma once
// Application of the numbered patch archives ('patches/<number>-<name>.zip'):
// they are extracted in number order into one working folder, which is then
// laid over the game folder. A folder X beside an existing archive X.rfs
// replaces entries of that archive (after a one-time backup under "backups");
// any other folder is copied.
#include <cstdint>
#include <filesystem>
#include <optional>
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
Status apply_patches(const std::filesystem::path& game_dir, const ListingMap& listing);

// Whether the `.rfs` archive of `remote_key` in the game folder needs
// nothing: its backup under "backups" has the `expected` signature and the
// archive is that backup with the listed patches laid over it. Lets a check
// keep a patched archive that differs from the distribution's without the
// room to restore and patch it again. Extracts the patches into the private
// working folder, under lock_work_dir().
bool patched_rfs_is_current(const std::filesystem::path& game_dir, const ListingMap& listing,
                            std::string_view remote_key, std::string_view expected);

// Lays `source` over the game folder; `prefix` is the place in the game folder
// that `source` corresponds to ('\' separated, empty for the top). Files lying
// directly in the top `source` are not applied. A link at a copied file's place
// is replaced, not written through.
Status apply_patches_with_backup(const std::filesystem::path& game_dir,
                                 const std::filesystem::path& source, std::string_view prefix);

}  // namespace tolm::files
