#pragma once
// The verified-files cache, `.gver` in the game folder: for each lookup key the
// signature with which its file was last found correct.
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace tolm::files {

inline constexpr const char* kVerifiedCacheFileName = ".gver";

// Lookup key → signature; an empty signature counts as absent.
using VerifiedFilesCache = std::map<std::string, std::string>;

// Never fails: a missing, unreadable or invalid UTF-8 file gives an empty
// cache. Lines end with LF or CR LF; the first '=' splits key and signature;
// lines without '=' are skipped; a later line for a key wins.
VerifiedFilesCache read_gver(const std::filesystem::path& path);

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
Status save_gver(const std::filesystem::path& path, const VerifiedFilesCache& cache);

}  // namespace tolm::files
