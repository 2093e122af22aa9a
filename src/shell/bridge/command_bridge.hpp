#pragma once
// The bridge's side of a page's call: the permissions first, then the command
// of that name from the command table, run as its entry says, and its answer.
#include <cstddef>

#include "platform/invoke_bridge.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

struct App;

// Arguments the transport left unread are read on the event loop up to this
// size, and on the blocking pool above it: no call holds the other windows
// while it is read.
inline constexpr std::size_t kArgsReadOnLoop = std::size_t{64} * 1024;

// For every call, before its arguments are read: one from a frame that is not
// the top-level document, or one the permissions refuse for the window's
// label and the page's origin, is answered "Command {} not allowed by ACL"; a
// name the table does not hold, "Command {} not found". Otherwise its
// arguments are read (a refusal of the reader is answered "Вызов не
// прочитан: …") and the command settles the call, now (inline commands) or
// from a task. A window's calls start in the order they came, also when one
// is read off the event loop.
void handle_invoke(App& app, platform::InvokeCall call);

}  // namespace tolm::shell
