#include "shell/bridge/command_bridge.hpp"

#include "appconfig/command_authority.hpp"
#include "shell/app.hpp"

namespace tolm::shell {

namespace {

void answer(platform::InvokeResponder& responder, const Answer& result) {
  if (result) {
    responder.resolve(*result);
  } else {
    responder.reject(result.error());
  }
}

void run_command(App& app, const Command& command, platform::InvokeCall call) {
  auto work = [&app, &command, call = std::move(call)]() {
    const CommandCall command_call(command.name, call.message, call.responder);
    if (command.runs == Runs::task_blocking) {
      auto blocking = app.runtime.spawn_blocking(
          [&app, &command, &command_call] { return command.run(app, command_call); });
      answer(*call.responder, blocking.get());
    } else {
      answer(*call.responder, command.run(app, command_call));
    }
  };
  if (command.runs == Runs::inline_) {
    work();
  } else {
    // Nothing keeps a handle to the task and nothing cancels it.
    (void)app.runtime.spawn(std::move(work));
  }
}

}  // namespace

void handle_invoke(App& app, platform::InvokeCall call) {
  const std::string& name = call.message.command;
  const Command* command = app.commands ? app.commands->find(name) : nullptr;
  // A name the permissions do not know at all is left to the table, so that a
  // misspelt name reads "not found"; the frame check comes first whatever the
  // name.
  const bool known = command != nullptr || (app.context && app.context->authority.names(name));
  if (!call.message.top_level || known) {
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
  if (command == nullptr) {
    call.responder->reject(not_found_text(name));
    return;
  }
  run_command(app, *command, std::move(call));
}

}  // namespace tolm::shell
