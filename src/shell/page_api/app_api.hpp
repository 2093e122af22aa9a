#pragma once
// The app module of the page API: what the program is (name, version,
// identifier, package form, the page API's own version) and listeners for
// application events. This desktop raises none of the events that mobile
// systems send an application (back button, pause, resume); a listener is
// kept all the same, so that a page written for them runs here.
#include <string_view>
#include <vector>

#include "shell/bridge/command_table.hpp"
#include "shell/page_api/page_events.hpp"

namespace tolm::shell {

// The version of the page API: its commands and their shapes.
inline constexpr std::string_view kPageApiVersion = "1.0.0";
// The program is published as one program file (see README.md).
inline constexpr std::string_view kBundleType = "executable";

struct AppListeners : ListenerRegistry {};

// The commands of the module, for the framework command table.
std::vector<Command> app_module_commands();

}  // namespace tolm::shell
