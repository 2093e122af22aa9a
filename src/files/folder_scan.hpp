#pragma once
// Whether a chosen game folder already holds part of a client, or a download
// of it that has begun.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tolm::files {

// True when `.gver` or `.cver` is a regular file in the folder (no request is
// made); otherwise loads the client manifest and answers true at the first
// manifest file present as itself, with ".download", or with ".download.state"
// appended. Errors are the manifest load's, unchanged. Changes nothing on disk.
Result<bool> scan_folder_files(const std::filesystem::path& game_dir, std::string_view client_url);

}  // namespace tolm::files
