#pragma once
// The GTK desktop's parts beside its windows, all made here so that nothing
// else in the shell needs GTK, GLib, libnotify or libcanberra.
#include <string>

#include "platform/desktop.hpp"
#include "platform/desktop_parts.hpp"

namespace tolm::platform {

// `notification_sender` is what the notification server shows as the sender.
DesktopParts make_gtk_desktop_parts(Desktop& desktop, std::string notification_sender);

}  // namespace tolm::platform
