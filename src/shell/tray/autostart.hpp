#pragma once
// Start at logon: the entry that starts the program tray-only when the user
// logs on, its first-run default, and the two commands of the page.
#include <memory>
#include <string_view>

#include "base/store.hpp"
#include "platform/autostart_entry.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

struct App;

inline constexpr std::string_view kAutostartInitializedKey = "autostartInitialized";
inline constexpr std::string_view kAutostartPromptDoneKey = "autostartPromptDone";

// The start-at-logon facility, handed over by the service registration.
struct AutostartState {
  std::shared_ptr<platform::AutostartEntry> entry;
};

// Asks the facility; an error, or no facility, reads as false.
bool is_autostart_enabled(App& app);
// "Не удалось включить автозапуск: {}" / "Не удалось выключить автозапуск: {}".
Status set_autostart(App& app, bool enabled);
// Switches start at logon on once, on the first run; never fails.
void init_autostart_first_run(App& app, base::Store& store);

struct SetAutostartArgs {
  bool enabled = false;
};
Answer app_get_autostart_command(App& app, const CallContext&, const NoArgs&);
Answer app_set_autostart_command(App& app, const CallContext&, const SetAutostartArgs& args);

// This program's entry: "$XDG_CONFIG_HOME/autostart/ru.tolm.project.desktop"
// running this executable with "--autostart".
std::shared_ptr<platform::AutostartEntry> default_autostart_entry();

// Hands over the AutostartState with this program's entry.
Status register_autostart(App& app);

}  // namespace tolm::shell
