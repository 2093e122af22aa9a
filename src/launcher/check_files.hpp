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
#include "launcher/launcher_state.hpp"

namespace tolm::launcher {

// Checks the run's folder under its block, with its reporter. The run's lock
// was taken before its folder was read, so a check that waited sees the
// folder as the run before it left it; play keeps it from its first step to
// the game's start. Success also when there is no web URL to check against; a
// cancel ("Операция отменена") when cancelled; otherwise the error of the
// sync, unchanged. An empty `client_url` counts as none.
Status check_files_locked(const ClientRun& run, LauncherState& state, base::Store& store,
                          const std::optional<std::string>& client_url, bool full,
                          const files::DownloadOptions& options = {});

}  // namespace tolm::launcher
