#pragma once
// Files the program owns are replaced whole: written to a temporary file in the
// same folder, flushed to disk and renamed over the old one, so a crash leaves
// either the old or the new content.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::base {

// The error is "{path}: {system text}". `mode` < 0 gives the mode an ordinary
// new file would get under the umask.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         int mode = -1);

// Reads a whole file; the error is "{path}: {system text}".
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tolm::base
