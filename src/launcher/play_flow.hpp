#pragma once
// The play flow: from the site's login ticket to a started and watched game
// client, with the file check, the configuration archive and Tolm.cfg on the
// way.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/store.hpp"
#include "files/download_engine.hpp"
#include "files/progress.hpp"
#include "files/run_control.hpp"
#include "launcher/client_config_file.hpp"
#include "launcher/launcher_state.hpp"
#include "platform/process_launcher.hpp"

namespace tolm::launcher {

// What the flow uses beyond the state and the store; tests replace each.
struct PlayServices {
  platform::ProcessLauncher* launcher = &platform::system_process_launcher();
  VideocardSource* videocards = &system_videocard_source();
  base::Clock* clock = &base::real_clock();
  files::DownloadOptions download;
  // The private working folder for the configuration archives and their
  // staging folders; an error reads "{folder}: {system's text}".
  std::function<Result<std::filesystem::path>()> work_dir;
  // The server line in the chat client's presence; an entry names it for removal.
  std::function<std::optional<std::uint64_t>(std::string_view)> presence_push;
  std::function<void(std::optional<std::uint64_t>)> presence_pop;
  // Runs a watcher on a thread of its own, never joined.
  std::function<void(std::function<void()>)> spawn_watcher;
};
PlayServices default_play_services();

// What the page asks a play for.
struct PlayRequest {
  std::string client_key;
  std::string payload;  // the site's login ticket
  std::optional<std::string> client_url;
  std::optional<std::string> configs_url;
  std::optional<std::string> server_name;  // the presence line; "#{server id}" without it
  std::shared_ptr<files::ProgressChannel> channel;
};

// Body of launcher_play: the client's files checked, its configuration
// archive brought up to date, Tolm.cfg patched with the ticket, the client
// started and watched. The steps wait at the client's pause and cancel block
// between them.
Result<ClientSnapshot> run_play(LauncherState& state, base::Store& store,
                                const PlayServices& services, PlayRequest request);

// Brings the game folder's configuration archive up to date with the server's
// (compared by the ETag kept in ".cver").
Status update_configs(const std::filesystem::path& game_dir, const std::string& configs_url,
                      bool force, const std::shared_ptr<files::RunControl>& control,
                      const std::shared_ptr<files::ProgressChannel>& channel,
                      const PlayServices& services);

}  // namespace tolm::launcher
