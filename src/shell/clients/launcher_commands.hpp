#pragma once
// The launcher's commands as the page calls them: their arguments and bodies
// over the launcher's state, the store and the user's data protector.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "launcher/launch_envelope.hpp"
#include "platform/data_protection.hpp"
#include "platform/invoke_bridge.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

struct ClientKeyArgs {
  std::string client_key;
};
struct SetPausedArgs {
  std::string client_key;
  bool paused = false;
};
struct SetGameDirArgs {
  std::string client_key;
  PathText dir;
  std::optional<std::string> client_url;
};
struct PickGameDirArgs {
  std::string client_key;
  std::optional<std::string> client_url;
};
struct CheckFilesArgs {
  std::string client_key;
  std::optional<std::string> client_url;
  std::optional<bool> full;
  platform::Channel channel;
};
struct PlayArgs {
  std::string client_key;
  std::string payload;
  std::optional<std::string> client_url;
  std::optional<std::string> configs_url;
  std::optional<std::string> server_name;
  platform::Channel channel;
};
struct SaveSettingsArgs {
  std::string client_key;
  std::map<std::string, std::string> values;
};
using LaunchEnvelopeArgs = launcher::LaunchEnvelopeRequest;

// The client's state snapshot answers most of them.
Answer launcher_get_state_command(App& app, const CallContext&, const ClientKeyArgs& args);
Answer launcher_set_paused_command(App& app, const CallContext&, const SetPausedArgs& args);
Answer launcher_set_game_dir_command(App& app, const CallContext&, const SetGameDirArgs& args);
// A cancelled dialog answers null.
Answer launcher_pick_game_dir_command(App& app, const CallContext&, const PickGameDirArgs& args);
Answer launcher_check_files_command(App& app, const CallContext&, const CheckFilesArgs& args);
Answer launcher_play_command(App& app, const CallContext&, const PlayArgs& args);
Answer launcher_get_settings_command(App& app, const CallContext&, const ClientKeyArgs& args);
// Answers null.
Answer launcher_save_settings_command(App& app, const CallContext&, const SaveSettingsArgs& args);
Answer launcher_get_identity_command(App& app, const CallContext&, const NoArgs&);
Answer launcher_create_launch_envelope_command(App& app, const CallContext&,
                                               const LaunchEnvelopeArgs& args);

// One protector for the process: the identity and the import of the previous
// launcher's data share its key.
platform::DataProtector& user_protector();

}  // namespace tolm::shell
