/*
 * Maps each command name the pages send to a reader for its arguments and a body registered in
 * App::commands, and checks every call against the permissions before dispatch. handle_invoke asks
 * the authority first, then tries invoke_handler on the program's own table and falls back to
 * invoke_framework_command. The table in commands() is built once and indexed by name. Each
 * entry's handler moves the call into a unit of work that reads the arguments, finds the body,
 * runs it inline, as a task or on the blocking pool, and settles the responder with the answer or
 * an error text.
 */
#include "shell/command_bridge.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "appconfig/command_authority.hpp"
#include "shell/app.hpp"
#include "shell/command_args.hpp"
#include "shell/framework_commands.hpp"

namespace tolm::shell {

namespace {

// Reads the arguments in table order; the first failure is the answer.
template <class A>
using Reader = Result<A> (*)(const ArgReader&);

// Commands without arguments do not look at anything in the call's arguments.
Result<NoArgs> read_none(const ArgReader&) {
  return NoArgs{};
}

// Fields are read and stored one at a time in this order, so an error in the required "title" is
// reported before any optional field is read.
Result<NotifyArgs> read_notify(const ArgReader& r) {
  NotifyArgs a;
  TOLM_TRY(title, r.text("title"));
  a.title = std::move(*title);
  TOLM_TRY(body, r.optional_text("body"));
  a.body = std::move(*body);
  TOLM_TRY(id, r.optional_i32("id"));
  a.id = *id;
  TOLM_TRY(sound, r.optional_text("sound"));
  a.sound = std::move(*sound);
  TOLM_TRY(payload, r.optional_json("payload"));
  a.payload = std::move(*payload);
  return a;
}

Result<ClientLogArgs> read_client_log(const ArgReader& r) {
  TOLM_TRY(level, r.text("level"));
  TOLM_TRY(message, r.text("message"));
  return ClientLogArgs{std::move(*level), std::move(*message)};
}

// force stays an optional, so the body can tell an absent flag from an explicit false.
Result<HideSplashArgs> read_hide_splash(const ArgReader& r) {
  TOLM_TRY(force, r.optional_boolean("force"));
  return HideSplashArgs{*force};
}

Result<OpenGameWindowArgs> read_open_game_window(const ArgReader& r) {
  TOLM_TRY(slug, r.text("slug"));
  return OpenGameWindowArgs{std::move(*slug)};
}

Result<OpenExternalUrlArgs> read_open_external_url(const ArgReader& r) {
  TOLM_TRY(url, r.text("url"));
  return OpenExternalUrlArgs{std::move(*url)};
}

Result<OpenExternalFormArgs> read_open_external_form(const ArgReader& r) {
  TOLM_TRY(url, r.text("url"));
  TOLM_TRY(data, r.text_map("data"));
  return OpenExternalFormArgs{std::move(*url), std::move(*data)};
}

// enabled goes through the non-optional reader, so a call without it is rejected before the body
// runs.
Result<SetAutostartArgs> read_set_autostart(const ArgReader& r) {
  TOLM_TRY(enabled, r.boolean("enabled"));
  return SetAutostartArgs{*enabled};
}

Result<ClientKeyArgs> read_client_key(const ArgReader& r) {
  TOLM_TRY(key, r.text("clientKey"));
  return ClientKeyArgs{std::move(*key)};
}

Result<SetPausedArgs> read_set_paused(const ArgReader& r) {
  TOLM_TRY(key, r.text("clientKey"));
  TOLM_TRY(paused, r.boolean("paused"));
  return SetPausedArgs{std::move(*key), *paused};
}

Result<SetGameDirArgs> read_set_game_dir(const ArgReader& r) {
  TOLM_TRY(key, r.text("clientKey"));
  TOLM_TRY(dir, r.text("dir"));
  TOLM_TRY(url, r.optional_text("clientUrl"));
  return SetGameDirArgs{std::move(*key), std::move(*dir), std::move(*url)};
}

Result<PickGameDirArgs> read_pick_game_dir(const ArgReader& r) {
  TOLM_TRY(key, r.text("clientKey"));
  TOLM_TRY(url, r.optional_text("clientUrl"));
  return PickGameDirArgs{std::move(*key), std::move(*url)};
}

Result<CheckFilesArgs> read_check_files(const ArgReader& r) {
  CheckFilesArgs a;
  TOLM_TRY(key, r.text("clientKey"));
  a.client_key = std::move(*key);
  TOLM_TRY(url, r.optional_text("clientUrl"));
  a.client_url = std::move(*url);
  TOLM_TRY(full, r.optional_boolean("full"));
  a.full = *full;
  // channel is read after every plain field, so a malformed text field is reported ahead of a bad
  // channel.
  TOLM_TRY(channel, r.channel("channel"));
  a.channel = std::move(*channel);
  return a;
}

Result<PlayArgs> read_play(const ArgReader& r) {
  PlayArgs a;
  TOLM_TRY(key, r.text("clientKey"));
  a.client_key = std::move(*key);
  TOLM_TRY(payload, r.text("payload"));
  a.payload = std::move(*payload);
  TOLM_TRY(client_url, r.optional_text("clientUrl"));
  a.client_url = std::move(*client_url);
  TOLM_TRY(configs_url, r.optional_text("configsUrl"));
  a.configs_url = std::move(*configs_url);
  TOLM_TRY(server_name, r.optional_text("serverName"));
  a.server_name = std::move(*server_name);
  TOLM_TRY(channel, r.channel("channel"));
  a.channel = std::move(*channel);
  return a;
}

Result<SaveSettingsArgs> read_save_settings(const ArgReader& r) {
  TOLM_TRY(key, r.text("clientKey"));
  TOLM_TRY(values, r.text_map("values"));
  return SaveSettingsArgs{std::move(*key), std::move(*values)};
}

Result<LaunchEnvelopeArgs> read_launch_envelope(const ArgReader& r) {
  LaunchEnvelopeArgs a;
  TOLM_TRY(key, r.text("clientKey"));
  a.client_key = std::move(*key);
  // serverId goes through the unsigned 32-bit reader, which matches the uint32_t field it fills.
  TOLM_TRY(server, r.u32("serverId"));
  a.server_id = *server;
  TOLM_TRY(challenge, r.text("challenge"));
  a.challenge = std::move(*challenge);
  TOLM_TRY(seal, r.text("sealPublicKey"));
  a.seal_public_key = std::move(*seal);
  TOLM_TRY(key_id, r.text("keyId"));
  a.key_id = std::move(*key_id);
  return a;
}

// Settles the responder exactly once: it resolves with the JSON value on success and rejects with
// the error text otherwise.
void answer(platform::InvokeResponder& responder, const Answer& result) {
  if (result) {
    responder.resolve(*result);
  } else {
    responder.reject(result.error());
  }
}

using Handler = std::function<void(App&, platform::InvokeCall&)>;

// A table entry: the name and run mode that command_table exposes, plus the type-erased handler
// built by make_handler.
struct Command {
  CommandInfo info;
  Handler handle;
};

// Reads the arguments, then runs the body registered for the command.
template <class A>
Handler make_handler(std::string_view name, Runs runs, Reader<A> read,
                     Body<A> CommandBodies::*member) {
  // The outer lambda holds only copies of the name view, the mode and the pointers, so it can stay
  // in the static table and serve any number of calls.
  return [name, runs, read, member](App& app, platform::InvokeCall& call) {
    // The call is moved into the work, which leaves the caller's InvokeCall moved-from once the
    // handler has run.
    auto work = [&app, name, runs, read, member, call = std::move(call)]() {
      const ArgReader reader(name, call.message.args, call.responder);
      auto args = read(reader);
      if (!args) {
        call.responder->reject(args.error());
        return;
      }
      // The body is looked up when the work runs, not when the table is built, so a body
      // registered after the table exists is still found.
      const Body<A>& body = app.commands.*member;
      // An empty std::function means nothing registered this command; a call to launcher_play with
      // no body, for example, is answered with not_available_text("launcher_play").
      if (!body) {
        call.responder->reject(not_available_text(name));
        return;
      }
      const CallContext context{call.message.window_label};
      // task_blocking runs the body on the blocking pool and waits on get(), and that wait keeps
      // app, body, context and args, captured by reference, valid while the body runs.
      if (runs == Runs::task_blocking) {
        auto blocking = app.runtime.spawn_blocking(
            [&app, &body, &context, &args] { return body(app, context, *args); });
        answer(*call.responder, blocking.get());
      } else {
        answer(*call.responder, body(app, context, *args));
      }
    };
    // inline_ commands finish and settle before the handler returns; task and task_blocking ones
    // return at once and settle later from the runtime.
    if (runs == Runs::inline_) {
      work();
    } else {
      // Nothing keeps a handle to the task and nothing cancels it.
      (void)app.runtime.spawn(std::move(work));
    }
  };
}

template <class A>
Command command(std::string_view name, Runs runs, Reader<A> read, Body<A> CommandBodies::*member) {
  // A is given explicitly, so the reader and the member pointer must agree on one argument type,
  // or the call does not compile.
  return Command{{name, runs}, make_handler<A>(name, runs, read, member)};
}

const std::vector<Command>& commands() {
  // Built once on first use and never changed afterwards, so the Command addresses stored by
  // by_name and the string_views in each CommandInfo stay valid for the whole run.
  static const std::vector<Command> table = {
      command("notify", Runs::inline_, &read_notify, &CommandBodies::notify),
      command("client_log", Runs::inline_, &read_client_log, &CommandBodies::client_log),
      command("show_splash", Runs::inline_, &read_none, &CommandBodies::show_splash),
      command("hide_splash", Runs::task, &read_hide_splash, &CommandBodies::hide_splash),
      command("reload_main", Runs::inline_, &read_none, &CommandBodies::reload_main),
      command("shell_is_foreground", Runs::inline_, &read_none,
              &CommandBodies::shell_is_foreground),
      command("open_game_window", Runs::task, &read_open_game_window,
              &CommandBodies::open_game_window),
      command("open_external_url", Runs::inline_, &read_open_external_url,
              &CommandBodies::open_external_url),
      command("open_external_form", Runs::inline_, &read_open_external_form,
              &CommandBodies::open_external_form),
      command("shell_get_pending_update", Runs::inline_, &read_none,
              &CommandBodies::shell_get_pending_update),
      command("shell_dismiss_update", Runs::inline_, &read_none,
              &CommandBodies::shell_dismiss_update),
      command("shell_install_update", Runs::task, &read_none, &CommandBodies::shell_install_update),
      command("app_get_autostart", Runs::inline_, &read_none, &CommandBodies::app_get_autostart),
      command("app_set_autostart", Runs::inline_, &read_set_autostart,
              &CommandBodies::app_set_autostart),
      command("launcher_open_log_dir", Runs::inline_, &read_none,
              &CommandBodies::launcher_open_log_dir),
      command("launcher_get_state", Runs::inline_, &read_client_key,
              &CommandBodies::launcher_get_state),
      command("launcher_set_paused", Runs::inline_, &read_set_paused,
              &CommandBodies::launcher_set_paused),
      command("launcher_set_game_dir", Runs::inline_, &read_set_game_dir,
              &CommandBodies::launcher_set_game_dir),
      command("launcher_pick_game_dir", Runs::inline_, &read_pick_game_dir,
              &CommandBodies::launcher_pick_game_dir),
      command("launcher_check_files", Runs::task, &read_check_files,
              &CommandBodies::launcher_check_files),
      command("launcher_play", Runs::task, &read_play, &CommandBodies::launcher_play),
      command("launcher_get_settings", Runs::inline_, &read_client_key,
              &CommandBodies::launcher_get_settings),
      command("launcher_save_settings", Runs::inline_, &read_save_settings,
              &CommandBodies::launcher_save_settings),
      command("launcher_get_identity", Runs::task_blocking, &read_none,
              &CommandBodies::launcher_get_identity),
      command("launcher_create_launch_envelope", Runs::task_blocking, &read_launch_envelope,
              &CommandBodies::launcher_create_launch_envelope),
  };
  return table;
}

// Exact, case-sensitive byte comparison of the name.
const std::unordered_map<std::string_view, const Command*>& by_name() {
  // Keys view the same string literals as the table's names; if two entries shared a name, emplace
  // would keep only the first.
  static const auto index = [] {
    std::unordered_map<std::string_view, const Command*> map;
    for (const auto& entry : commands()) map.emplace(entry.info.name, &entry);
    return map;
  }();
  return index;
}

}  // namespace

const std::vector<CommandInfo>& command_table() {
  // Copies each entry's info in table order, without the handlers, once.
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> infos;
    for (const auto& entry : commands()) infos.push_back(entry.info);
    return infos;
  }();
  return table;
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string not_available_text(std::string_view command) {
  // The answer for a known command whose body is empty in this build.
  return fmt::format("Команда {} недоступна в этой сборке", command);
}

bool invoke_handler(App& app, platform::InvokeCall& call) {
  const auto& index = by_name();
  // A miss returns false before anything touches the call, so the caller can still offer it to
  // another dispatcher.
  const auto it = index.find(call.message.command);
  if (it == index.end()) return false;
  // From here the handler owns the call, because it has been moved into the handler's work.
  it->second->handle(app, call);
  return true;
}

void handle_invoke(App& app, platform::InvokeCall call) {
  const std::string& name = call.message.command;
  // A name the permissions do not know at all is left to the dispatcher, so
  // that a misspelt name reads "not found"; the frame check comes first
  // whatever the name.
  const bool known =
      by_name().contains(name) || (app.context && app.context->authority.names(name));
  // For example, a top-level call named "notfy", unknown to both the table and the authority,
  // skips the check and falls through both dispatchers to "Command notfy not found"; the same name
  // from a subframe goes through check_command first.
  if (!call.message.top_level || known) {
    // With no context loaded there is no authority to ask, so every call that needs a check is
    // refused.
    if (!app.context) {
      call.responder->reject(appconfig::not_allowed_text(name));
      return;
    }
    auto allowed = appconfig::check_command(app.context->authority, name, call.message.window_label,
                                            call.message.page_url, call.message.top_level);
    if (!allowed) {
      call.responder->reject(allowed.error());
      return;
    }
  }
  // Kept aside before dispatch, because a dispatcher that takes the call moves it out.
  auto responder = call.responder;
  // The program's own commands are tried before the framework's, so a name present in both tables
  // reaches only the program's body.
  if (!invoke_handler(app, call) && !invoke_framework_command(app, call)) {
    responder->reject(not_found_text(name));
  }
}

}  // namespace tolm::shell
