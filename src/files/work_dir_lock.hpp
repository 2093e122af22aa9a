#pragma once
// The one process-wide lock of the private working folder ("tolmgve"): patch
// application and the configuration install share its sub-folders, so two
// clients never use them at the same time.
#include <mutex>

namespace tolm::files {

// Recursive, so that a caller may hold it across several steps that use the
// folder (downloading "configs.zip" and installing it) while the steps take it
// themselves.
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_work_dir();

}  // namespace tolm::files
