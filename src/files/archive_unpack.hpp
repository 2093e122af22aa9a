#pragma once
// Unpacking of the distribution's ZIP archives: one archive into a folder, and
// the unpacking stage of the file sync.
#include <filesystem>
#include <span>
#include <string>

#include "base/result.hpp"
#include "files/distribution_keys.hpp"

namespace tolm::files {

// Writes every file entry of `archive` under `destination` (created with its
// parents), replacing files that exist. Entries whose names are empty, name a
// folder, or have an empty, "." or ".." part are skipped, and so is any name
// that the shared path check refuses: nothing is written outside
// `destination`. Entries are streamed in 8 KiB steps.
Status extract_archive(const std::filesystem::path& archive,
                       const std::filesystem::path& destination);

// The folder an archive unpacks into: its path without the last extension
// ('data/maps.zip' gives 'data/maps').
std::filesystem::path archive_target_folder(const std::filesystem::path& archive);

// The unpacking stage of the sync. `queued_remote_keys` are the remote keys of
// its download queue, in queue order. Every queued archive is unpacked; an
// archive of the listing only when its folder is missing.
Status unpack_archives(const std::filesystem::path& game_dir, const ListingMap& listing,
                       std::span<const std::string> queued_remote_keys);

}  // namespace tolm::files
