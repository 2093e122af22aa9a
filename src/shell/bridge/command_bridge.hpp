#pragma once
// The bridge's side of a page's call: the permissions first, then the command
// of that name from the command table, run as its entry says, and its answer.
#include "platform/invoke_bridge.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

struct App;

// For every call: one from a frame that is not the top-level document, or
// one the permissions refuse for the window's label and the page's origin, is
// answered "Command {} not allowed by ACL"; a name the table does not hold,
// "Command {} not found". Otherwise the command settles the call, now (inline
// commands) or from a task.
void handle_invoke(App& app, platform::InvokeCall call);

}  // namespace tolm::shell
