/*
 * Page commands that end the program with a given code or restart it, each logging the requesting
 * window first; both run inline and answer null.
 */
#include "shell/page_api/process_api.hpp"

#include "base/log.hpp"
#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

namespace {

Answer exit_body(App& app, const CommandCall& call) {
  // A missing or non-integer "code" fails here, before anything is logged or ended.
  TOLM_TRY(code, call.args.i32("code"));
  base::log_info("process: выход по запросу окна {} (код {})", call.label, *code);
  app.desktop.exit(*code);
  return base::Json(nullptr);
}

Answer restart_body(App& app, const CommandCall& call) {
  base::log_info("process: перезапуск по запросу окна {}", call.label);
  app.desktop.restart();
  return base::Json(nullptr);
}

}  // namespace

std::vector<Command> process_module_commands() {
  return {
      {"plugin:process|exit", Runs::inline_, &exit_body},
      {"plugin:process|restart", Runs::inline_, &restart_body},
  };
}

}  // namespace tolm::shell
