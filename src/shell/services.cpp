#include "shell/services.hpp"

#include <memory>
#include <span>
#include <string_view>

#include "base/json.hpp"
#include "files/progress.hpp"
#include "launcher/client_commands.hpp"
#include "launcher/client_config_file.hpp"
#include "launcher/identity.hpp"
#include "launcher/launch_envelope.hpp"
#include "launcher/launcher_state.hpp"
#include "launcher/legacy_import.hpp"
#include "launcher/persisted_clients.hpp"
#include "launcher/play_flow.hpp"
#include "platform/data_protection.hpp"
#include "platform/linux/desktop/folder_picker_gtk.hpp"
#include "shell/app.hpp"
#include "shell/autostart.hpp"
#include "shell/external_links.hpp"
#include "shell/game_windows.hpp"
#include "shell/log_commands.hpp"
#include "shell/notifications.hpp"
#include "shell/page_api.hpp"
#include "shell/presence.hpp"
#include "shell/site_origin.hpp"
#include "shell/site_version.hpp"
#include "shell/tray_menu.hpp"
#include "shell/unread_badge.hpp"
#include "shell/updater.hpp"
#include "shell/windows.hpp"

namespace tolm::shell {
namespace {

// Progress records of one call, handed to the page's channel. The responder
// only queues the message for the page, so a send never waits on it.
class CallProgressChannel final : public files::ProgressChannel {
 public:
  explicit CallProgressChannel(platform::Channel channel) : channel_(std::move(channel)) {}

  bool send(const std::string& json) override {
    try {
      auto value = base::parse_json_strict(json);
      return value && channel_.send(*value).has_value();
    } catch (...) {
      return false;
    }
  }

 private:
  platform::Channel channel_;
};

std::shared_ptr<files::ProgressChannel> progress_channel(const platform::Channel& channel) {
  return std::make_shared<CallProgressChannel>(channel);
}

// One protector for the process: the identity and the import share its key.
platform::DataProtector& user_protector() {
  static const std::unique_ptr<platform::DataProtector> protector =
      platform::make_user_key_protector(platform::default_protection_key_dir());
  return *protector;
}

launcher::LauncherState& launcher_state(App& app) {
  return app.states.get<launcher::LauncherState>();
}

Answer snapshot_answer(const launcher::ClientSnapshot& snapshot) {
  return base::parse_json_strict(launcher::state_snapshot_to_json(snapshot));
}

Answer snapshot_answer(const Result<launcher::ClientSnapshot>& snapshot) {
  if (!snapshot) return std::unexpected(snapshot.error());
  return snapshot_answer(*snapshot);
}

Answer get_state_body(App& app, const CallContext&, const ClientKeyArgs& args) {
  return snapshot_answer(launcher::get_state(launcher_state(app), app.store(), args.client_key));
}

Answer set_paused_body(App& app, const CallContext&, const SetPausedArgs& args) {
  return snapshot_answer(
      launcher::set_paused_command(launcher_state(app), args.client_key, args.paused));
}

Answer set_game_dir_body(App& app, const CallContext&, const SetGameDirArgs& args) {
  return snapshot_answer(launcher::set_game_dir(launcher_state(app), app.store(), args.client_key,
                                                args.dir, args.client_url));
}

// A cancelled dialog answers null.
Answer pick_game_dir_body(App& app, const CallContext&, const PickGameDirArgs& args) {
  auto picker = platform::make_gtk_folder_picker(app.desktop);
  TOLM_TRY(picked, launcher::pick_game_dir(launcher_state(app), app.store(), *picker,
                                           args.client_key, args.client_url));
  if (!*picked) return base::Json(nullptr);
  return snapshot_answer(**picked);
}

Answer check_files_body(App& app, const CallContext&, const CheckFilesArgs& args) {
  return snapshot_answer(launcher::check_files_command(
      launcher_state(app), app.store(), args.client_key, args.client_url, args.full.value_or(false),
      progress_channel(args.channel)));
}

launcher::PlayServices play_services(App& app) {
  launcher::PlayServices services = launcher::default_play_services();
  services.clock = &app.clock;
  // Both are no-ops until start-up has made the presence controller.
  services.presence_push = [](std::string_view text) { return presence_push(text); };
  services.presence_pop = [](std::optional<std::uint64_t> entry) { presence_pop(entry); };
  return services;
}

Answer play_body(App& app, const CallContext&, const PlayArgs& args) {
  return snapshot_answer(launcher::run_play(
      launcher_state(app), app.store(), play_services(app), args.client_key, args.payload,
      args.client_url, args.configs_url, args.server_name, progress_channel(args.channel)));
}

Answer get_settings_body(App& app, const CallContext&, const ClientKeyArgs& args) {
  TOLM_TRY(settings, launcher::get_settings(launcher_state(app), args.client_key));
  return base::parse_json_strict(launcher::write_settings_payload(*settings));
}

Answer save_settings_body(App& app, const CallContext&, const SaveSettingsArgs& args) {
  TOLM_CHECK(launcher::save_settings(launcher_state(app), args.client_key, args.values));
  return base::Json(nullptr);
}

Answer get_identity_body(App& app, const CallContext&, const NoArgs&) {
  return launcher::launcher_get_identity(launcher_state(app), app.store(), user_protector());
}

Answer launch_envelope_body(App& app, const CallContext&, const LaunchEnvelopeArgs& args) {
  const launcher::LaunchEnvelopeRequest request{args.client_key, args.server_id, args.challenge,
                                                args.seal_public_key, args.key_id};
  return launcher::launcher_create_launch_envelope(
      launcher_state(app), app.store(), user_protector(), request,
      launcher::default_envelope_sources(app.context ? app.context->config.version_text : ""));
}

Result<std::string> unprotect_token(std::string_view blob) {
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(blob.data()),
                                             blob.size());
  TOLM_TRY(plain, launcher::dpapi_protect(user_protector(), bytes, false));
  return std::string(plain->view());
}

// Start-up runs the tested step as it is; only the pages' script is made here.
std::optional<std::string> import_legacy(App& app, base::Store& store) {
  const auto imported = launcher::run_legacy_import_step(
      store, launcher_state(app), launcher::default_legacy_import_options(&unprotect_token));
  if (!imported) return std::nullopt;
  // The origin is resolved the way start-up resolves it right after this step.
  std::string script;
  if (app.context) {
    if (auto site = parse_site_origin(resolve_site_origin(app.context->config.site_origin))) {
      script = launcher::legacy_migration_script(*imported, site->origin);
    }
  }
  return script;
}

}  // namespace

ShellServices default_shell_services() {
  ShellServices services;
  services.load_persisted_clients = [](App& app, const base::Json& value) {
    launcher::load_persisted_clients(app.states.get<launcher::LauncherState>(), value);
  };
  services.set_pending_game_dir = [](App& app, const std::string& dir) {
    launcher::set_pending_game_dir(app.states.get<launcher::LauncherState>(), dir);
  };
  services.restore_identity_slot = [](App& app, const base::Json& value) {
    return launcher::restore_identity_slot(launcher_state(app), value, user_protector());
  };
  services.import_legacy_launcher = &import_legacy;
  services.on_main_new_window = &on_main_new_window;
  install_notifications(services);
  install_autostart(services);
  install_unread_badge(services);
  install_tray(services);
  install_presence(services);
  add_updater_services(services);
  add_site_version_services(services);
  install_page_api_services(services);
  return services;
}

void register_default_commands(CommandBodies& bodies) {
  register_updater_commands(bodies);
  register_notification_commands(bodies);
  register_autostart_commands(bodies);
  bodies.client_log = &client_log_command;
  bodies.launcher_open_log_dir = &launcher_open_log_dir_command;
  bodies.show_splash = &show_splash_command;
  bodies.hide_splash = &hide_splash_command;
  bodies.reload_main = &reload_main_command;
  bodies.shell_is_foreground = &shell_is_foreground_command;
  bodies.open_game_window = &open_game_window_command;
  bodies.open_external_url = &open_external_url_command;
  bodies.open_external_form = &open_external_form_command;
  bodies.launcher_get_state = &get_state_body;
  bodies.launcher_set_paused = &set_paused_body;
  bodies.launcher_set_game_dir = &set_game_dir_body;
  bodies.launcher_pick_game_dir = &pick_game_dir_body;
  bodies.launcher_check_files = &check_files_body;
  bodies.launcher_play = &play_body;
  bodies.launcher_get_settings = &get_settings_body;
  bodies.launcher_save_settings = &save_settings_body;
  bodies.launcher_get_identity = &get_identity_body;
  bodies.launcher_create_launch_envelope = &launch_envelope_body;
}

}  // namespace tolm::shell
