#include "shell/services.hpp"

#include "launcher/launcher_state.hpp"
#include "launcher/persisted_clients.hpp"
#include "shell/app.hpp"
#include "shell/external_links.hpp"
#include "shell/game_windows.hpp"
#include "shell/log_commands.hpp"
#include "shell/windows.hpp"

namespace tolm::shell {

ShellServices default_shell_services() {
  ShellServices services;
  services.load_persisted_clients = [](App& app, const base::Json& value) {
    launcher::load_persisted_clients(app.states.get<launcher::LauncherState>(), value);
  };
  services.set_pending_game_dir = [](App& app, const std::string& dir) {
    launcher::set_pending_game_dir(app.states.get<launcher::LauncherState>(), dir);
  };
  services.on_main_new_window = &on_main_new_window;
  return services;
}

void register_default_commands(CommandBodies& bodies) {
  bodies.client_log = &client_log_command;
  bodies.launcher_open_log_dir = &launcher_open_log_dir_command;
  bodies.show_splash = &show_splash_command;
  bodies.hide_splash = &hide_splash_command;
  bodies.reload_main = &reload_main_command;
  bodies.shell_is_foreground = &shell_is_foreground_command;
  bodies.open_game_window = &open_game_window_command;
  bodies.open_external_url = &open_external_url_command;
  bodies.open_external_form = &open_external_form_command;
}

}  // namespace tolm::shell
