#pragma once
// Unpacking of the distribution's ZIP archives: one archive into a folder, and
// the unpacking stage of the file sync.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "files/distribution_keys.hpp"
#include "files/verified_cache.hpp"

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

// The unpacking stage of the sync, over the archives of the listing in lookup
// key order. Those in `unrecorded` (fetched by the run or not yet recorded in
// `.gver` as unpacked) have their folder brought to the archive's content;
// others only when their folder is not vouched for (archive_folder_vouched).
// `signatures` gives each archive's signature (lookup key → what `.gver`
// records or is about to).
//
// Each archive is unpacked into a staging folder beside its folder
// (".{name}.unpacking"); files of the old folder that already hold an entry
// are hard-linked rather than written, so an unpack needs the space of what it
// changes; files the old folder holds beyond the archive are carried over,
// and the new folder then takes the old one's place in one step (or, where the
// file system cannot exchange two names, by two renames that never leave the
// folder missing for good). A kill at any moment leaves the old folder or the
// new one whole, and never a half-written folder under the archive's folder
// name. Once in place and on disk, the archive's signature is recorded
// beside the folder (".{name}.unpacked"): an unrecorded archive whose record
// matches and whose folder holds every entry (of its size; with its CRC-32 in
// a `full` check) is not unpacked again and needs no space. A folder found
// otherwise loses its record before anything else; a folder without one that
// holds every entry by its CRC-32 gets it. `before_unpack`, when set, runs
// before the first folder is changed, and its error ends the stage. True when
// any folder was unpacked.
Result<bool> unpack_archives(const std::filesystem::path& game_dir, const ListingMap& listing,
                             const std::set<std::string, std::less<>>& unrecorded,
                             const VerifiedFilesCache& signatures, bool full,
                             const std::function<Status()>& before_unpack = {});

// Roughly what unpacking `archive` into `target` would write, told by sizes
// alone (files that hold an entry already are linked, not written): the
// entries whose file in `target` is missing or of another size; 0 when the
// archive cannot be read.
std::uint64_t unpacking_room(const std::filesystem::path& archive,
                             const std::filesystem::path& target);

// Whether the folder of `archive` is the content of the archive of
// `signature`, as the record beside it says: `.gver`'s line of an archive
// vouches for its folder only together with that record, so a check that
// finds the folder otherwise and drops the record has said so for good.
bool archive_folder_vouched(const std::filesystem::path& archive, std::string_view signature);

// Removes what an interrupted unpacking into `target` left beside it; an old
// folder set aside by a swap that was cut short goes back when `target` is
// missing.
void remove_unpack_leftovers(const std::filesystem::path& target);

}  // namespace tolm::files
