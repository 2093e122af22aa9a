#pragma once
// The log's two commands: a page's console message into the log, and the log
// folder in the desktop's file manager.
#include <string>

#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

struct App;

struct ClientLogArgs {
  std::string level;
  std::string message;
};
// Writes "console.{level} [{label}] {message}", the message cut to 4000
// characters; answers null.
Answer client_log_command(App& app, const CallContext& caller, const ClientLogArgs& args);

// Opens the folder of the log with the desktop's default handler. Errors:
// "Журнал ещё не инициализирован", "Открытие {folder}: {system text}".
Answer launcher_open_log_dir_command(App& app, const CallContext&, const NoArgs&);

}  // namespace tolm::shell
