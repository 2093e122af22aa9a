/*
 * Gathers the framework commands from every module into one table sorted by key, with an index on
 * that key, and runs an admitted call against it. invoke_framework_command finds the entry by its
 * exact key and moves the call into a unit of work. The work wraps the call in a FrameworkCall,
 * runs the body inline, as a task or on the blocking pool, and settles the responder. Unlike the
 * bridge's own commands, bodies here are plain function pointers that read their own arguments
 * through FrameworkCall::args.
 */
#include "shell/framework_commands.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/app_api.hpp"
#include "shell/dialog_api.hpp"
#include "shell/image_api.hpp"
#include "shell/menu_api.hpp"
#include "shell/notification_api.hpp"
#include "shell/page_events.hpp"
#include "shell/page_resources.hpp"
#include "shell/path_api.hpp"
#include "shell/process_api.hpp"
#include "shell/tray_api.hpp"
#include "shell/updater_api.hpp"
#include "shell/window_api.hpp"

namespace tolm::shell {

namespace {

void answer(platform::InvokeResponder& responder, const Answer& result) {
  if (result) {
    responder.resolve(*result);
  } else {
    responder.reject(result.error());
  }
}

const std::unordered_map<std::string_view, const FrameworkCommand*>& by_key() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const FrameworkCommand*> map;
    // Keys view the table's own key strings, which live as long as the static table.
    for (const auto& command : framework_commands()) map.emplace(command.key, &command);
    return map;
  }();
  return index;
}

}  // namespace

// Members are initialised in declaration order, so args is built from the already-set key and from
// responder_in before responder_in is moved into responder.
FrameworkCall::FrameworkCall(std::string_view key_in, const platform::InvokeMessage& message,
                             std::shared_ptr<platform::InvokeResponder> responder_in)
    : key(key_in),
      label(message.window_label),
      page_url(message.page_url),
      args(key, message.args, responder_in),
      responder(std::move(responder_in)) {}

std::string framework_key(std::string_view module, std::string_view command) {
  return fmt::format("plugin:{}|{}", module, command);
}

const std::vector<FrameworkCommand>& framework_commands() {
  static const std::vector<FrameworkCommand> table = [] {
    std::vector<FrameworkCommand> all;
    for (auto* module :
         {&app_module_commands, &event_module_commands, &window_module_commands,
          &webview_module_commands, &path_module_commands, &resources_module_commands,
          &image_module_commands, &menu_module_commands, &tray_module_commands,
          &dialog_module_commands, &notification_module_commands, &process_module_commands,
          &updater_module_commands}) {
      // Each module function's list is moved into the combined one.
      std::ranges::move((*module)(), std::back_inserter(all));
    }
    // The sort by key gives framework_commands its byte order of keys; which entry by_key keeps
    // for a repeated key is left to the sort.
    std::ranges::sort(all, {}, &FrameworkCommand::key);
    return all;
  }();
  return table;
}

bool invoke_framework_command(App& app, platform::InvokeCall& call) {
  const auto it = by_key().find(call.message.command);
  if (it == by_key().end()) return false;
  const FrameworkCommand& command = *it->second;
  // The FrameworkCall is built inside the work, so it and its argument reader exist on whichever
  // thread runs the body.
  auto work = [&app, &command, call = std::move(call)]() {
    const FrameworkCall framework_call(command.key, call.message, call.responder);
    if (command.runs == Runs::task_blocking) {
      auto blocking = app.runtime.spawn_blocking(
          [&app, &command, &framework_call] { return command.body(app, framework_call); });
      answer(*call.responder, blocking.get());
    } else {
      answer(*call.responder, command.body(app, framework_call));
    }
  };
  if (command.runs == Runs::inline_) {
    work();
  } else {
    (void)app.runtime.spawn(std::move(work));
  }
  return true;
}

}  // namespace tolm::shell
