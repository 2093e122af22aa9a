#pragma once
// Rewrites one of the game's .rfs archives (ZIP layout) so that every file of a
// replacement folder takes the place of the entry of the same name. Entries
// that stay are copied as raw bytes; new ones are deflated, and encrypted for
// the archives with a password. The result is written beside the archive,
// verified with a ZIP reader and renamed over the archive.
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace tolm::files {

// Seams for the final rename and its waits.
struct RfsPatchHooks {
  // Renames `from` over `to`; returns 0 or an errno value. Unset: rename(2).
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Sleeps between rename attempts. Unset: the real clock.
  base::Clock* clock = nullptr;
  // Kept bytes are copied by the kernel where it can; false copies them
  // through the program's own buffer, as on file systems without that.
  bool kernel_copy = true;
};

inline constexpr int kRfsReplaceAttempts = 5;
inline constexpr std::chrono::milliseconds kRfsReplacePause{500};

// `relative_path` is the archive's path relative to the game folder with '\'
// separators; it only selects the password. Files lying directly in
// `replacement_folder` become the new entries; its sub-folders take no part.
// True when the archive was rewritten; an archive whose entries hold every
// replacement already is left as it is.
Result<bool> patch_rfs_archive(const std::filesystem::path& archive, std::string_view relative_path,
                               const std::filesystem::path& replacement_folder,
                               const RfsPatchHooks& hooks = {});

// Whether patch_rfs_archive would leave `archive` as it is: the entries of
// every replacement's name have its size and CRC-32. False for an archive
// that cannot be read.
bool rfs_archive_holds_replacements(const std::filesystem::path& archive,
                                    const std::filesystem::path& replacement_folder);

// Whether `archive` is `original` with the files lying directly in
// `replacement_folder` laid over it, as patch_rfs_archive writes it: the same
// entry names, the kept entries byte for byte as in `original` (headers and
// data), and every replacement's entry holding exactly the bytes the patcher
// writes for it. Reads both archives in full; false for anything else,
// unreadable files included.
bool rfs_archive_is_patched(const std::filesystem::path& archive,
                            const std::filesystem::path& original, std::string_view relative_path,
                            const std::filesystem::path& replacement_folder);

// The temporary file the new archive is written to: the archive's extension
// replaced by "rfs.patching" (gui.rfs gives gui.rfs.patching).
std::filesystem::path rfs_patching_path(const std::filesystem::path& archive);

}  // namespace tolm::files
