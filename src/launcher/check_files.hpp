#pragma once
// The file check of one game client: the frame around the client files sync
// that records the client URL, moves the client into "checking", runs the sync
// under the client's pause and cancel block, and turns its outcome into the
// client's phase, error text and configuration-repatch flag.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/store.hpp"
#include "files/download_engine.hpp"
#include "files/progress.hpp"
#include "launcher/launcher_state.hpp"

namespace tolm::launcher {

// Checks for a caller that holds the client's run lock (taken before the
// folder is read, so a check that waited sees the folder as the run before it
// left it; play keeps it from its first step to the game's start). Success
// also when there is no web URL to check against; a cancel ("Операция
// отменена") when cancelled; otherwise the error of the game folder or of the
// sync, unchanged. An empty `client_url` counts as none.
Status check_files_locked(const ClientRunLock& held, LauncherState& state, base::Store& store,
                          const std::string& client_key,
                          const std::optional<std::string>& client_url, bool full,
                          const files::ProgressReporter& reporter,
                          const files::DownloadOptions& options = {});

}  // namespace tolm::launcher
