#pragma once
// Desktop notifications over the freedesktop notification service
// (libnotify): a click on a notification is its default action, and a
// notification of the same group and tag replaces the earlier one. The
// action signals arrive through the GLib main loop, so the event loop must
// run for activations to be seen.
#include <memory>
#include <string>

#include "platform/desktop_notifications.hpp"

namespace tolm::platform {

// `app_name` is what the notification server shows as the sender.
std::shared_ptr<DesktopNotifications> make_libnotify_notifications(std::string app_name);

}  // namespace tolm::platform
