#pragma once
// The command bridge inside a WebKit web view: the scripts every top-level
// document of a bridged window starts with, the relay's message handler in a
// script world of its own, and the relay's messages read back as calls.
// Event-loop thread only.
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/invoke_bridge.hpp"
#include "shell/gtk/gtk_desktop.hpp"

namespace tolm::platform {

using BridgeMessageCallback = void (*)(WebKitUserContentManager*, WebKitJavascriptResult*,
                                       gpointer);

// Adds a script that runs at the start of every document of `frames`, in
// `world` (the page's own when none).
void add_document_start_script(
    WebKitUserContentManager* content, const std::string& text,
    WebKitUserContentInjectedFrames frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
    const char* world = nullptr);

// Connects the relay's messages to `on_message` and adds, in this order, the
// bridge global, the relay, the window's label as `__TOLM_WINDOW__` and the
// page scripts.
Status install_bridge(WebKitUserContentManager* content, const GtkDesktopOptions& scripts,
                      const std::string& label, const std::vector<std::string>& page_scripts,
                      BridgeMessageCallback on_message, gpointer data);

// The call one relay message completes, for the window `label` that shows
// `view` at `shown_url` (the address of the document committed last), its
// arguments still unread; nothing for a piece of a call still coming, or a
// message the relay never sends. The message's length is looked at before
// it is converted: one longer than the relay ever sends is refused from its
// id alone. The relay is answered in its own world when it waits for an
// answer. A call whose document is no longer the one shown (it crossed a
// navigation) is not top-level.
std::optional<InvokeMessage> read_bridge_message(WebKitJavascriptResult* result,
                                                 WebKitWebView* view, const std::string& label,
                                                 const std::string& shown_url, CallPieces& pieces);

}  // namespace tolm::platform
