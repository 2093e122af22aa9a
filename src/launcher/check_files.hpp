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

// Waits for the client's run lock (a check or play of the same client that is
// already running ends first), then checks. Success also when there is no web
// URL to check against; a cancel ("Операция отменена") when cancelled; otherwise the
// error of the game folder or of the sync, unchanged. An empty `client_url`
// counts as none.
Status check_files(LauncherState& state, base::Store& store, const std::string& client_key,
                   const std::optional<std::string>& client_url, bool full,
                   const files::ProgressReporter& reporter,
                   const files::DownloadOptions& options = {});

// The same for a caller that already holds the client's run lock (the play
// flow, which keeps it from its first step to the game's start).
Status check_files_locked(const ClientRunLock& held, LauncherState& state, base::Store& store,
                          const std::string& client_key,
                          const std::optional<std::string>& client_url, bool full,
                          const files::ProgressReporter& reporter,
                          const files::DownloadOptions& options = {});

}  // namespace tolm::launcher
