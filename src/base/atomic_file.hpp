#pragma once
// Files the program owns are replaced whole: written to a temporary file in the
// same folder, flushed to disk and renamed over the old one, so a crash leaves
// either the old or the new content. A temporary left by a killed writer is
// removed by the next write of the same file.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::base {

// The error is "{path}: {system text}". `mode` < 0 gives the mode an ordinary
// new file would get under the umask.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         int mode = -1);

// The same, giving 0 or the errno value of the step that failed.
int replace_file_contents(const std::filesystem::path& path, std::string_view content,
                          int mode = -1);

// Removes the temporaries (".{name}.XXXXXX") that earlier writes of `path`
// left behind when they were killed. A temporary that a live writer holds is
// left alone: every writer keeps a lock on its temporary until it is renamed.
void remove_stale_temporaries(const std::filesystem::path& path);

// Reads a whole file; the error is "{path}: {system text}".
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tolm::base
