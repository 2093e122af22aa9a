/*
 * Bodies of the two log commands: one writes a page's console message to the client log under the
 * calling window's label, and the other opens the log file's folder.
 */
#include "shell/log_commands.hpp"

#include "base/log.hpp"
#include "shell/app.hpp"

namespace tolm::shell {

Answer client_log_command(App&, const CallContext& caller, const ClientLogArgs& args) {
  base::write_client_log(args.level, caller.label, args.message);
  return base::Json(nullptr);
}

Answer launcher_open_log_dir_command(App& app, const CallContext&, const NoArgs&) {
  const auto path = base::log_file_path();
  // With no log path, or one without a folder part, there is no folder to open.
  if (!path || !path->has_parent_path()) return fail("Журнал ещё не инициализирован");
  const std::filesystem::path folder = path->parent_path();
  // Not waited for: the file manager runs on its own.
  if (auto opened = app.desktop.open_path(folder); !opened) {
    return fail("Открытие {}: {}", folder.string(), opened.error());
  }
  return base::Json(nullptr);
}

}  // namespace tolm::shell
