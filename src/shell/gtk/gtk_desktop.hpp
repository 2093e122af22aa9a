#pragma once
// The desktop on GTK 3 and WebKitGTK 4.1: one GtkWindow with one WebKitWebView
// per label, the GLib main loop as the event loop, script messages for the
// command bridge and a custom URI scheme for the packaged pages.
#include <memory>
#include <string>

#include "platform/desktop.hpp"

namespace tolm::platform {

struct GtkDesktopOptions {
  // The bridge global, run in the page's own world (web/bridge.js).
  std::string bridge_script;
  // The relay, run in the bridge's script world (web/bridge_relay.js).
  std::string relay_script;
  // For windows kept to a scope: the watch of the top-level document's own
  // navigations, run in a script world of its own (web/navigation_watch.js),
  // and what keeps the interface it uses out of the pages' sight
  // (web/navigation_hidden.js).
  std::string navigation_watch_script;
  std::string navigation_hidden_script;
};

// Must be made on the thread that will run the event loop.
std::unique_ptr<Desktop> make_gtk_desktop(GtkDesktopOptions options);

}  // namespace tolm::platform
