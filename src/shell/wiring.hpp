#pragma once
// This build's lists: every command a page may call and the hooks of
// start-up. The one place that names them all; the mechanisms they plug into
// (the bridge, start-up) name none.
//
// Adding one of the program's own commands is one body in ProgramBodies and
// one entry in program_commands() (name, how it runs, one
// `arg("key", &Args::member)` per argument).
#include <memory>
#include <string_view>
#include <vector>

#include "shell/bridge/command_table.hpp"
#include "shell/clients/launcher_commands.hpp"
#include "shell/log_commands.hpp"
#include "shell/services.hpp"
#include "shell/tray/autostart.hpp"
#include "shell/tray/notifications.hpp"
#include "shell/updates/updater.hpp"
#include "shell/windows/external_links.hpp"
#include "shell/windows/game_windows.hpp"
#include "shell/windows/windows.hpp"

namespace tolm::shell {

// The bodies of the program's own commands, one per command; a test gives
// its own. An empty body answers that the command is not available.
struct ProgramBodies {
  Body<NotifyArgs> notify = &notify_command;
  Body<ClientLogArgs> client_log = &client_log_command;
  Body<NoArgs> show_splash = &show_splash_command;
  Body<HideSplashArgs> hide_splash = &hide_splash_command;
  Body<NoArgs> reload_main = &reload_main_command;
  Body<NoArgs> shell_is_foreground = &shell_is_foreground_command;
  Body<OpenGameWindowArgs> open_game_window = &open_game_window_command;
  Body<OpenExternalUrlArgs> open_external_url = &open_external_url_command;
  Body<OpenExternalFormArgs> open_external_form = &open_external_form_command;
  Body<NoArgs> shell_get_pending_update = &shell_get_pending_update_command;
  Body<NoArgs> shell_dismiss_update = &shell_dismiss_update_command;
  Body<NoArgs> shell_install_update = &shell_install_update_command;
  Body<NoArgs> app_get_autostart = &app_get_autostart_command;
  Body<SetAutostartArgs> app_set_autostart = &app_set_autostart_command;
  Body<NoArgs> launcher_open_log_dir = &launcher_open_log_dir_command;
  Body<ClientKeyArgs> launcher_get_state = &launcher_get_state_command;
  Body<SetPausedArgs> launcher_set_paused = &launcher_set_paused_command;
  Body<SetGameDirArgs> launcher_set_game_dir = &launcher_set_game_dir_command;
  Body<PickGameDirArgs> launcher_pick_game_dir = &launcher_pick_game_dir_command;
  Body<CheckFilesArgs> launcher_check_files = &launcher_check_files_command;
  Body<PlayArgs> launcher_play = &launcher_play_command;
  Body<ClientKeyArgs> launcher_get_settings = &launcher_get_settings_command;
  Body<SaveSettingsArgs> launcher_save_settings = &launcher_save_settings_command;
  Body<NoArgs> launcher_get_identity = &launcher_get_identity_command;
  Body<LaunchEnvelopeArgs> launcher_create_launch_envelope =
      &launcher_create_launch_envelope_command;
};

// The program's own commands with these bodies, in the order of their table.
std::vector<Command> program_commands(const ProgramBodies& bodies = {});
// The program's own commands and the framework's (framework_commands.hpp).
std::shared_ptr<const CommandTable> make_command_table(const ProgramBodies& bodies = {});
// The command of exactly that name in this build's table; none for another.
const Command* find_command(std::string_view name);

// The hooks of this build.
ShellServices default_shell_services();

}  // namespace tolm::shell
