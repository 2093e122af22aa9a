#pragma once
// The 25 commands the pages may call: their names, arguments in reading order,
// how each runs (inline on the event-loop thread, or as a task on the
// asynchronous runtime, two of them with their body on the blocking pool),
// and the bodies, which the parts of the program that own them register.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/invoke_bridge.hpp"

namespace tolm::shell {

struct App;

// The calling web view (its window's label).
struct CallContext {
  std::string label;
};

struct NoArgs {};
struct NotifyArgs {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::int32_t> id;
  std::optional<std::string> sound;
  std::optional<base::Json> payload;
};
struct ClientLogArgs {
  std::string level;
  std::string message;
};
struct HideSplashArgs {
  std::optional<bool> force;
};
struct OpenGameWindowArgs {
  std::string slug;
};
struct OpenExternalUrlArgs {
  std::string url;
};
struct OpenExternalFormArgs {
  std::string url;
  std::map<std::string, std::string> data;
};
struct SetAutostartArgs {
  bool enabled = false;
};
struct ClientKeyArgs {
  std::string client_key;
};
struct SetPausedArgs {
  std::string client_key;
  bool paused = false;
};
struct SetGameDirArgs {
  std::string client_key;
  std::string dir;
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
struct LaunchEnvelopeArgs {
  std::string client_key;
  std::uint32_t server_id = 0;
  std::string challenge;
  std::string seal_public_key;
  std::string key_id;
};

// A body answers a JSON value, or its error text.
using Answer = Result<base::Json>;
template <class A>
using Body = std::function<Answer(App&, const CallContext&, const A&)>;

// One body per command; an empty one answers that the command is not
// available in this build.
struct CommandBodies {
  Body<NotifyArgs> notify;
  Body<ClientLogArgs> client_log;
  Body<NoArgs> show_splash;
  Body<HideSplashArgs> hide_splash;
  Body<NoArgs> reload_main;
  Body<NoArgs> shell_is_foreground;
  Body<OpenGameWindowArgs> open_game_window;
  Body<OpenExternalUrlArgs> open_external_url;
  Body<OpenExternalFormArgs> open_external_form;
  Body<NoArgs> shell_get_pending_update;
  Body<NoArgs> shell_dismiss_update;
  Body<NoArgs> shell_install_update;
  Body<NoArgs> app_get_autostart;
  Body<SetAutostartArgs> app_set_autostart;
  Body<NoArgs> launcher_open_log_dir;
  Body<ClientKeyArgs> launcher_get_state;
  Body<SetPausedArgs> launcher_set_paused;
  Body<SetGameDirArgs> launcher_set_game_dir;
  Body<PickGameDirArgs> launcher_pick_game_dir;
  Body<CheckFilesArgs> launcher_check_files;
  Body<PlayArgs> launcher_play;
  Body<ClientKeyArgs> launcher_get_settings;
  Body<SaveSettingsArgs> launcher_save_settings;
  Body<NoArgs> launcher_get_identity;
  Body<LaunchEnvelopeArgs> launcher_create_launch_envelope;
};

enum class Runs { inline_, task, task_blocking };

// The 25 names with how each runs, in table order.
struct CommandInfo {
  std::string_view name;
  Runs runs;
};
const std::vector<CommandInfo>& command_table();

// The dispatcher: false for a name that is not one of the 25 (the call is
// left untouched); otherwise it takes the call and settles it, now (inline
// commands) or from a task.
bool invoke_handler(App& app, platform::InvokeCall& call);

// The bridge's own part around the dispatcher, for every call: a call from a
// frame that is not the top-level document, or one the permissions refuse for
// the window's label and the page's origin, is answered
// "Command {} not allowed by ACL"; a name the dispatcher does not know,
// "Command {} not found".
void handle_invoke(App& app, platform::InvokeCall call);

std::string not_found_text(std::string_view command);
// "Команда {} недоступна в этой сборке".
std::string not_available_text(std::string_view command);

}  // namespace tolm::shell
