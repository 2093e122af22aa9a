#pragma once
// What a GTK window reports of itself beyond the shell's own operations, and
// the two toggles a page may ask for. Event-loop thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/desktop.hpp"

namespace tolm::platform {

WindowTraits read_window_traits(GtkWindow* window, bool minimizable);
void toggle_window_maximize(GtkWindow* window);
void toggle_web_inspector(WebKitWebView* view);
// False for a name that is not one of the editing commands.
bool run_editing_command(WebKitWebView* view, std::string_view command);

}  // namespace tolm::platform
