#pragma once
// The application handle that every shell operation and command body gets:
// the desktop and its parts, the runtime and clock, the managed states, the
// hooks of this build, and what start-up resolved.
#include <memory>
#include <string>
#include <vector>

#include "appconfig/app_context.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/store.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_parts.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/managed_states.hpp"
#include "shell/services.hpp"
#include "shell/shell_seen.hpp"
#include "shell/site_origin.hpp"

namespace tolm::shell {

struct App {
  App(platform::Desktop& desktop_in, base::Runtime& runtime_in, base::Clock& clock_in)
      : desktop(desktop_in), runtime(runtime_in), clock(clock_in) {}

  platform::Desktop& desktop;
  // The tray, dialogs, notifications, sounds and user folders of the desktop.
  platform::DesktopParts desktop_parts;
  base::Runtime& runtime;
  base::Clock& clock;
  ShellServices services;
  // What other parts do when the user sees the shell again.
  ShellSeenObservers shell_seen;
  // The commands its pages may call (this build's: wiring.hpp).
  std::shared_ptr<const CommandTable> commands;
  ManagedStates states;
  std::shared_ptr<const appconfig::AppContext> context;
  std::vector<std::string> args;
  bool tray_only = false;
  // Set by setup_shell once the origin is resolved and parsed.
  SiteUrls site;

  // The store, once setup_shell has handed it over.
  base::Store& store() const { return states.get<base::Store>(); }
};

}  // namespace tolm::shell
