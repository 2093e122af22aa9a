/*
 * Wires this build together by filling the start-up hooks with the program's functions and small
 * adapters, and by listing the program's own page commands with their argument keys and run modes.
 * make_command_table puts the program's commands first and the framework's after them in one
 * shared, read-only table. find_command looks names up in such a table, built once with the
 * default bodies. The one piece with logic of its own is import_legacy, which runs the legacy
 * launcher import and turns its result into a script for the site's pages.
 */
#include "shell/wiring.hpp"

#include <memory>
#include <span>
#include <string_view>
#include "base/json.hpp"
#include "launcher/identity.hpp"
#include "launcher/launcher_state.hpp"
#include "launcher/legacy_import.hpp"
#include "launcher/persisted_clients.hpp"
#include "shell/app.hpp"
#include "shell/clients/launcher_commands.hpp"
#include "shell/clients/presence.hpp"
#include "shell/page_api/framework_commands.hpp"
#include "shell/page_api/page_api.hpp"
#include "shell/site_origin.hpp"
#include "shell/tray/autostart.hpp"
#include "shell/tray/notifications.hpp"
#include "shell/tray/tray_menu.hpp"
#include "shell/tray/unread_badge.hpp"
#include "shell/updates/site_version.hpp"
#include "shell/updates/updater.hpp"
#include "shell/windows/external_links.hpp"

namespace tolm::shell {

namespace {

// Every launcher hook and the legacy import below reach the launcher's state through this one
// lookup in app.states, so they all work on the same object.
launcher::LauncherState& launcher_state(App& app) {
  return app.states.get<launcher::LauncherState>();
}

Result<std::string> unprotect_token(std::string_view blob) {
  // The span only views the blob's bytes as unsigned chars and copies nothing, so the blob must
  // outlive the unprotect call.
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(blob.data()),
                                             blob.size());
  // A failed unprotect returns its error through TOLM_TRY and never reaches the copy below; on
  // success the plain bytes are copied into the returned string.
  TOLM_TRY(plain, launcher::dpapi_unprotect(user_protector(), bytes));
  return std::string(plain->view());
}

// Start-up runs the tested step as it is; only the pages' script is made here.
std::optional<std::string> import_legacy(App& app, base::Store& store) {
  // unprotect_token is how the import step decrypts tokens it finds with the current user's
  // protector, the same protector restore_identity_slot uses.
  const auto imported = launcher::run_legacy_import_step(
      store, launcher_state(app), launcher::default_legacy_import_options(&unprotect_token));
  // No import gives nullopt, which is distinct from the empty string returned when an import
  // happened but no script could be made.
  if (!imported) return std::nullopt;
  // The origin is resolved the way start-up resolves it right after this step.
  std::string script;
  // Without app.context, or with an origin that fails to parse, the import still counts and an
  // empty script is returned.
  if (app.context) {
    if (auto site = parse_site_origin(resolve_site_origin(app.context->config.site_origin))) {
      script = launcher::legacy_migration_script(*imported, site->origin);
    }
  }
  return script;
}

}  // namespace

ShellServices default_shell_services() {
  // In the order of ShellServices.
  ShellServices services;
  services.register_notifications = &register_notifications;
  services.register_dialogs = &register_dialogs;
  services.register_autostart = &register_autostart;
  services.manage_updater_state = &manage_updater_state;
  services.manage_unread_badge_state = &manage_unread_badge_state;

  // Reads app.context->config with no null check of its own, so this hook presumes the context is
  // already set when it runs.
  services.init_presence = [](App& app) {
    init_presence(default_presence_settings(app.context->config.site_origin));
  };
  services.register_notification_action = &register_notification_action;
  // These lambdas adapt launcher functions, which take the LauncherState, to hooks that take the
  // App.
  services.load_persisted_clients = [](App& app, const base::Json& value) {
    launcher::load_persisted_clients(launcher_state(app), value);
  };
  services.restore_identity_slot = [](App& app, const base::Json& value) {
    return launcher::restore_identity_slot(launcher_state(app), value, user_protector());
  };
  services.set_pending_game_dir = [](App& app, const std::string& dir) {
    launcher::set_pending_game_dir(launcher_state(app), dir);
  };
  services.import_legacy_launcher = &import_legacy;
  // The first-run autostart setup is given the application's own store.
  services.init_autostart_first_run = [](App& app) { init_autostart_first_run(app, app.store()); };
  services.build_tray = &build_desktop_tray;
  services.store_badge_tray = &store_built_tray;
  services.spawn_update_check_loop = &spawn_update_check_loop;
  services.spawn_site_version_watch = &spawn_site_version_watch;

  services.on_main_new_window = &on_main_new_window;
  return services;
}

std::vector<Command> program_commands(const ProgramBodies& b) {
  // Each entry gives the name a page calls, how it runs (inline_, task or task_blocking), its body
  // from b, and one arg per JSON key naming the member of the body's Args it fills. Entries with
  // no arg take NoArgs. The order here is the table's order.
  return {
      command("notify", Runs::inline_, b.notify, arg("title", &NotifyArgs::title),
              arg("body", &NotifyArgs::body), arg("id", &NotifyArgs::id),
              arg("sound", &NotifyArgs::sound), arg("payload", &NotifyArgs::payload)),
      command("client_log", Runs::inline_, b.client_log, arg("level", &ClientLogArgs::level),
              arg("message", &ClientLogArgs::message)),
      command("show_splash", Runs::inline_, b.show_splash),
      command("hide_splash", Runs::task, b.hide_splash, arg("force", &HideSplashArgs::force)),
      command("reload_main", Runs::inline_, b.reload_main),
      command("shell_is_foreground", Runs::inline_, b.shell_is_foreground),
      command("open_game_window", Runs::task, b.open_game_window,
              arg("slug", &OpenGameWindowArgs::slug)),
      command("open_external_url", Runs::inline_, b.open_external_url,
              arg("url", &OpenExternalUrlArgs::url)),
      command("open_external_form", Runs::inline_, b.open_external_form,
              arg("url", &OpenExternalFormArgs::url), arg("data", &OpenExternalFormArgs::data)),
      command("shell_get_pending_update", Runs::inline_, b.shell_get_pending_update),
      command("shell_dismiss_update", Runs::inline_, b.shell_dismiss_update),
      command("shell_install_update", Runs::task, b.shell_install_update),
      command("app_get_autostart", Runs::inline_, b.app_get_autostart),
      command("app_set_autostart", Runs::inline_, b.app_set_autostart,
              arg("enabled", &SetAutostartArgs::enabled)),
      command("launcher_open_log_dir", Runs::inline_, b.launcher_open_log_dir),
      command("launcher_get_state", Runs::inline_, b.launcher_get_state,
              arg("clientKey", &ClientKeyArgs::client_key)),
      command("launcher_set_paused", Runs::inline_, b.launcher_set_paused,
              arg("clientKey", &SetPausedArgs::client_key), arg("paused", &SetPausedArgs::paused)),
      command("launcher_set_game_dir", Runs::inline_, b.launcher_set_game_dir,
              arg("clientKey", &SetGameDirArgs::client_key), arg("dir", &SetGameDirArgs::dir),
              arg("clientUrl", &SetGameDirArgs::client_url)),
      command("launcher_pick_game_dir", Runs::inline_, b.launcher_pick_game_dir,
              arg("clientKey", &PickGameDirArgs::client_key),
              arg("clientUrl", &PickGameDirArgs::client_url)),
      command("launcher_check_files", Runs::task, b.launcher_check_files,
              arg("clientKey", &CheckFilesArgs::client_key),
              arg("clientUrl", &CheckFilesArgs::client_url), arg("full", &CheckFilesArgs::full),
              arg("channel", &CheckFilesArgs::channel)),
      command("launcher_play", Runs::task, b.launcher_play, arg("clientKey", &PlayArgs::client_key),
              arg("payload", &PlayArgs::payload), arg("clientUrl", &PlayArgs::client_url),
              arg("configsUrl", &PlayArgs::configs_url), arg("serverName", &PlayArgs::server_name),
              arg("channel", &PlayArgs::channel)),
      command("launcher_get_settings", Runs::inline_, b.launcher_get_settings,
              arg("clientKey", &ClientKeyArgs::client_key)),
      command("launcher_save_settings", Runs::inline_, b.launcher_save_settings,
              arg("clientKey", &SaveSettingsArgs::client_key),
              arg("values", &SaveSettingsArgs::values)),
      command("launcher_get_identity", Runs::task_blocking, b.launcher_get_identity),
      command("launcher_create_launch_envelope", Runs::task_blocking,
              b.launcher_create_launch_envelope, arg("clientKey", &LaunchEnvelopeArgs::client_key),
              arg("serverId", &LaunchEnvelopeArgs::server_id),
              arg("challenge", &LaunchEnvelopeArgs::challenge),
              arg("sealPublicKey", &LaunchEnvelopeArgs::seal_public_key),
              arg("keyId", &LaunchEnvelopeArgs::key_id)),
  };
}

std::shared_ptr<const CommandTable> make_command_table(const ProgramBodies& bodies) {
  std::vector<Command> all = program_commands(bodies);
  // The framework's commands are appended after the program's, so the program's keep the first
  // places in the table.
  std::ranges::copy(framework_commands(), std::back_inserter(all));
  return std::make_shared<const CommandTable>(std::move(all));
}

const Command* find_command(std::string_view name) {
  // The function-local static is built on the first call, with its initialisation thread-safe
  // under the language rules, always from default ProgramBodies. Bodies that a test passes to
  // make_command_table never reach this lookup.
  static const auto table = make_command_table();
  // A name absent from the table yields a null pointer, which callers must check.
  return table->find(name);
}

}  // namespace tolm::shell
