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
// parents), replacing files that exist; a link at an entry's place is
// replaced, not followed. Entries whose names are empty, name a folder, or
// have an empty, "." or ".." part are skipped, and so is any name that the
// shared path check refuses: nothing is written outside `destination`.
// Entries are streamed in 8 KiB steps. Before anything is written the sizes
// the entries declare are checked against the free space; an entry whose data
// is longer or shorter than declared, or fails its CRC, stops the extraction
// and its file is removed.
Status extract_archive(const std::filesystem::path& archive,
                       const std::filesystem::path& destination);

// The folder an archive unpacks into: its path without the last extension
// ('data/maps.zip' gives 'data/maps').
std::filesystem::path archive_target_folder(const std::filesystem::path& archive);

// The unpacking stage of the sync. `unpack_keys` are the remote keys of the
// archives to unpack whether or not their folders exist (those the run fetched
// or has not yet recorded as unpacked), in queue order; an archive of the
// listing is unpacked only when its folder is missing.
//
// Each archive is unpacked into a staging folder beside its folder
// (".{name}.unpacking"), files the old folder holds beyond the archive are
// carried over, and the new folder then takes the old one's place in one
// step. A kill at any moment leaves the old folder or the new one whole, and
// never a half-written folder under the archive's folder name.
Status unpack_archives(const std::filesystem::path& game_dir, const ListingMap& listing,
                       std::span<const std::string> unpack_keys);

// Removes what an interrupted unpacking into `target` left beside it.
void remove_unpack_leftovers(const std::filesystem::path& target);

}  // namespace tolm::files
