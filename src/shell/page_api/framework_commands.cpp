/*
 * Gathers the command lists of every page API module into one table, built once on the first call
 * and sorted by command name, so the header's byte order of the key holds for the whole table.
 */
#include "shell/page_api/framework_commands.hpp"

#include <algorithm>

#include "shell/page_api/app_api.hpp"
#include "shell/page_api/dialog_api.hpp"
#include "shell/page_api/image_api.hpp"
#include "shell/page_api/menu_api.hpp"
#include "shell/page_api/notification_api.hpp"
#include "shell/page_api/page_events.hpp"
#include "shell/page_api/page_resources.hpp"
#include "shell/page_api/path_api.hpp"
#include "shell/page_api/process_api.hpp"
#include "shell/page_api/tray_api.hpp"
#include "shell/page_api/updater_api.hpp"
#include "shell/page_api/window_api.hpp"

namespace tolm::shell {

const std::vector<Command>& framework_commands() {
  // A function-local static: the lambda runs once, on the first call, and every later call returns
  // the same vector.
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    for (auto* module :
         {&app_module_commands, &event_module_commands, &window_module_commands,
          &webview_module_commands, &path_module_commands, &resources_module_commands,
          &image_module_commands, &menu_module_commands, &tray_module_commands,
          &dialog_module_commands, &notification_module_commands, &process_module_commands,
          &updater_module_commands}) {
      // Each module function builds a fresh vector, so its commands are moved into the table
      // rather than copied.
      std::ranges::move((*module)(), std::back_inserter(all));
    }
    // Sorts by the name projection with the default less-than on strings, which compares them
    // character by character.
    std::ranges::sort(all, {}, &Command::name);
    return all;
  }();
  return table;
}

}  // namespace tolm::shell
