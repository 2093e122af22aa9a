#pragma once
// The page API as a whole: the global page scripts of the application
// context injected into every window with the bridge, the per-window state of
// the framework commands dropped when a window shows a new document or is
// gone, the default window icon, and the platform services the commands use.
#include <string>
#include <vector>

#include "appconfig/app_context.hpp"
#include "base/result.hpp"
#include "platform/desktop.hpp"

namespace tolm::shell {

struct App;

// The size the default window icon is made at (the desktop reports none).
inline constexpr int kWindowIconSize = 32;

// The texts of the global page scripts, in the context's order ("core" is
// web/global_core.js); empty when the global page API is off. A script that
// is not in the program fails.
Result<std::vector<std::string>> global_page_scripts(const appconfig::AppContext& context);

// Hands the scripts and the page observer to the desktop; before run.
Status attach_page_api(App& app);

// Forgets what the window's previous document held.
void on_page_change(App& app, const std::string& label, platform::PageChange change);

// The project's icon as the icon of every window; a failure is logged as a
// warning and the windows keep the desktop's own.
void apply_default_window_icon(App& app);

// Hands over the DialogsState with the desktop's dialogs.
Status register_dialogs(App& app);

}  // namespace tolm::shell
