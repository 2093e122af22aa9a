#pragma once
// The window and webview modules of the page API: what a page may ask of a
// window (its title, state, place, size and screen) and the only two changes
// it may make, the maximise toggle and the developer tools. Positions and
// sizes answer in physical pixels: the desktop's logical ones times the
// scale factor.
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "platform/desktop.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

base::Json position_json(platform::Position position, double scale);
base::Json size_json(platform::Size size, double scale);
base::Json monitor_json(const platform::Monitor& monitor);

// The monitor whose area holds the point (logical pixels), if any.
std::optional<platform::Monitor> monitor_at(const std::vector<platform::Monitor>& monitors,
                                            platform::Position point);

// The commands of the module, for the framework command table.
std::vector<Command> window_module_commands();
std::vector<Command> webview_module_commands();

}  // namespace tolm::shell
