#pragma once
// The verified-files cache, `.gver` in the game folder: for each lookup key the
// signature with which its file was last found correct.
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "files/key_table.hpp"

namespace tolm::files {

inline constexpr const char* kVerifiedCacheFileName = ".gver";

// Lookup key → signature; an empty signature counts as absent.
using VerifiedFilesCache = KeyTable<std::string_view>;

// Never fails: a missing, unreadable or invalid UTF-8 file gives an empty
// cache. Lines end with LF or CR LF; the first '=' splits key and signature;
// lines without '=' are skipped; a later line for a key wins.
// `as_written`, when given, tells whether the file holds exactly what
// write_gver writes for the cache read (gver_holds without a second read).
VerifiedFilesCache read_gver(const std::filesystem::path& path, bool* as_written = nullptr);

// "{key}={signature}" for each entry with a non-empty signature, unordered.
std::vector<std::string> format_verified_lines(const VerifiedFilesCache& cache);

// Writes the lines sorted by bytes, each ending with LF (an empty cache is one
// LF). The file is replaced atomically, so a failed write leaves the old one.
// Gives the file system's error, if any.
std::error_code write_gver(const std::filesystem::path& path, const VerifiedFilesCache& cache);

// Whether `path` is a file (not a link) that holds exactly what write_gver
// would write for `cache`.
bool gver_holds(const std::filesystem::path& path, const VerifiedFilesCache& cache);

// write_gver as the file check reports it: "Сохранение .gver: {system text}",
// or the text of a full or read-only disk.
//
// The rule every save keeps, wherever a check stops: a line of `.gver`
// vouches for its file (its bytes are that version, made durable; for a file
// the patches lay over, that version with them, while the patches' lines
// stand). So the check drops a line, and saves, before anything shows its
// file otherwise: once it finds the file wrong, before it begins to replace
// it; and a line comes back only once its file's bytes are durable. Where
// no line is there, a check reads the file before it records it (see
// check_file). A save that fails leaves the old file whole, and where that
// one still holds a line this save drops, it is cut to nothing in place (no
// line then stands, and cutting needs no room).
Status save_gver(const std::filesystem::path& path, const VerifiedFilesCache& cache);

// Cuts `.gver` to nothing in place, which needs no room: what a check does
// when its lines may no longer stand and no save goes through.
void empty_gver_in_place(const std::filesystem::path& path);

}  // namespace tolm::files
