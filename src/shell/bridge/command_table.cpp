#include "shell/bridge/command_table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/clients/launcher_commands.hpp"
#include "shell/log_commands.hpp"
#include "shell/page_api/framework_commands.hpp"
#include "shell/tray/autostart.hpp"
#include "shell/tray/notifications.hpp"
#include "shell/updates/updater.hpp"
#include "shell/windows/external_links.hpp"
#include "shell/windows/game_windows.hpp"
#include "shell/windows/windows.hpp"

namespace tolm::shell {

namespace {

// One argument of a command: the page's key and the member it fills. The
// member's type says how the key is read (and whether it may be absent).
template <class A, class T>
struct Field {
  std::string_view key;
  T A::*member;
};

template <class A, class T>
constexpr Field<A, T> arg(std::string_view key, T A::*member) {
  return {key, member};
}

Status read_into(const ArgReader& r, std::string_view key, std::string& out) {
  TOLM_TRY(value, r.text(key));
  out = std::move(*value);
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, std::optional<std::string>& out) {
  TOLM_TRY(value, r.optional_text(key));
  out = std::move(*value);
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, bool& out) {
  TOLM_TRY(value, r.boolean(key));
  out = *value;
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, std::optional<bool>& out) {
  TOLM_TRY(value, r.optional_boolean(key));
  out = *value;
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, std::optional<std::int32_t>& out) {
  TOLM_TRY(value, r.optional_i32(key));
  out = *value;
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, std::uint32_t& out) {
  TOLM_TRY(value, r.u32(key));
  out = *value;
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, std::optional<base::Json>& out) {
  TOLM_TRY(value, r.optional_json(key));
  out = std::move(*value);
  return {};
}
Status read_into(const ArgReader& r, std::string_view key,
                 std::map<std::string, std::string>& out) {
  TOLM_TRY(value, r.text_map(key));
  out = std::move(*value);
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, platform::Channel& out) {
  TOLM_TRY(value, r.channel(key));
  out = std::move(*value);
  return {};
}

// A command whose arguments are read field by field, in the order given (the
// first failure is the answer), before its body runs.
template <class A, class... T>
Command command(std::string_view name, Runs runs,
                Answer (*body)(App&, const CallContext&, const A&), Field<A, T>... fields) {
  auto run = [name, body, fields...](App& app, const CommandCall& call) -> Answer {
    A args{};
    Status read;
    (void)((read = read_into(call.args, fields.key, args.*fields.member)) && ...);
    TOLM_CHECK(read);
    if (const std::any* replaced = app.body_overrides.find(name)) {
      const auto* stand_in = std::any_cast<Body<A>>(replaced);
      if (stand_in == nullptr || !*stand_in) return fail(not_available_text(name));
      return (*stand_in)(app, CallContext{call.label}, args);
    }
    return body(app, CallContext{call.label}, args);
  };
  return Command{name, runs, std::move(run), &typeid(A)};
}

std::vector<Command> make_program_commands() {
  return {
      command("notify", Runs::inline_, &notify_command, arg("title", &NotifyArgs::title),
              arg("body", &NotifyArgs::body), arg("id", &NotifyArgs::id),
              arg("sound", &NotifyArgs::sound), arg("payload", &NotifyArgs::payload)),
      command("client_log", Runs::inline_, &client_log_command, arg("level", &ClientLogArgs::level),
              arg("message", &ClientLogArgs::message)),
      command("show_splash", Runs::inline_, &show_splash_command),
      command("hide_splash", Runs::task, &hide_splash_command,
              arg("force", &HideSplashArgs::force)),
      command("reload_main", Runs::inline_, &reload_main_command),
      command("shell_is_foreground", Runs::inline_, &shell_is_foreground_command),
      command("open_game_window", Runs::task, &open_game_window_command,
              arg("slug", &OpenGameWindowArgs::slug)),
      command("open_external_url", Runs::inline_, &open_external_url_command,
              arg("url", &OpenExternalUrlArgs::url)),
      command("open_external_form", Runs::inline_, &open_external_form_command,
              arg("url", &OpenExternalFormArgs::url), arg("data", &OpenExternalFormArgs::data)),
      command("shell_get_pending_update", Runs::inline_, &shell_get_pending_update_command),
      command("shell_dismiss_update", Runs::inline_, &shell_dismiss_update_command),
      command("shell_install_update", Runs::task, &shell_install_update_command),
      command("app_get_autostart", Runs::inline_, &app_get_autostart_command),
      command("app_set_autostart", Runs::inline_, &app_set_autostart_command,
              arg("enabled", &SetAutostartArgs::enabled)),
      command("launcher_open_log_dir", Runs::inline_, &launcher_open_log_dir_command),
      command("launcher_get_state", Runs::inline_, &launcher_get_state_command,
              arg("clientKey", &ClientKeyArgs::client_key)),
      command("launcher_set_paused", Runs::inline_, &launcher_set_paused_command,
              arg("clientKey", &SetPausedArgs::client_key), arg("paused", &SetPausedArgs::paused)),
      command("launcher_set_game_dir", Runs::inline_, &launcher_set_game_dir_command,
              arg("clientKey", &SetGameDirArgs::client_key), arg("dir", &SetGameDirArgs::dir),
              arg("clientUrl", &SetGameDirArgs::client_url)),
      command("launcher_pick_game_dir", Runs::inline_, &launcher_pick_game_dir_command,
              arg("clientKey", &PickGameDirArgs::client_key),
              arg("clientUrl", &PickGameDirArgs::client_url)),
      command("launcher_check_files", Runs::task, &launcher_check_files_command,
              arg("clientKey", &CheckFilesArgs::client_key),
              arg("clientUrl", &CheckFilesArgs::client_url), arg("full", &CheckFilesArgs::full),
              arg("channel", &CheckFilesArgs::channel)),
      command("launcher_play", Runs::task, &launcher_play_command,
              arg("clientKey", &PlayArgs::client_key), arg("payload", &PlayArgs::payload),
              arg("clientUrl", &PlayArgs::client_url), arg("configsUrl", &PlayArgs::configs_url),
              arg("serverName", &PlayArgs::server_name), arg("channel", &PlayArgs::channel)),
      command("launcher_get_settings", Runs::inline_, &launcher_get_settings_command,
              arg("clientKey", &ClientKeyArgs::client_key)),
      command("launcher_save_settings", Runs::inline_, &launcher_save_settings_command,
              arg("clientKey", &SaveSettingsArgs::client_key),
              arg("values", &SaveSettingsArgs::values)),
      command("launcher_get_identity", Runs::task_blocking, &launcher_get_identity_command),
      command("launcher_create_launch_envelope", Runs::task_blocking,
              &launcher_create_launch_envelope_command,
              arg("clientKey", &LaunchEnvelopeArgs::client_key),
              arg("serverId", &LaunchEnvelopeArgs::server_id),
              arg("challenge", &LaunchEnvelopeArgs::challenge),
              arg("sealPublicKey", &LaunchEnvelopeArgs::seal_public_key),
              arg("keyId", &LaunchEnvelopeArgs::key_id)),
  };
}

const std::unordered_map<std::string_view, const Command*>& by_name() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Command*> map;
    for (const auto& command : command_table()) map.emplace(command.name, &command);
    return map;
  }();
  return index;
}

}  // namespace

const std::vector<Command>& program_commands() {
  static const std::vector<Command> table = make_program_commands();
  return table;
}

CommandCall::CommandCall(std::string_view key_in, const platform::InvokeMessage& message,
                         std::shared_ptr<platform::InvokeResponder> responder_in)
    : key(key_in),
      label(message.window_label),
      page_url(message.page_url),
      args(key, message.args, responder_in),
      responder(std::move(responder_in)) {}

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> all = program_commands();
    std::ranges::copy(framework_commands(), std::back_inserter(all));
    std::ranges::sort(all, {}, &Command::name);
    return all;
  }();
  return table;
}

const Command* find_command(std::string_view name) {
  const auto it = by_name().find(name);
  return it == by_name().end() ? nullptr : it->second;
}

void BodyOverrides::check_args_type(std::string_view command, const std::type_info& type) {
  const Command* found = find_command(command);
  if (found == nullptr || found->args_type == nullptr || *found->args_type != type) {
    std::fprintf(stderr, "no command %.*s with these arguments\n", static_cast<int>(command.size()),
                 command.data());
    std::abort();
  }
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string not_available_text(std::string_view command) {
  return fmt::format("Команда {} недоступна в этой сборке", command);
}

}  // namespace tolm::shell
