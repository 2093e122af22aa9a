#pragma once
// The unread badge: a red disc on the tray icon and the tooltip
// "Tolm Project — есть уведомления" while a notification arrived with the
// shell off screen; bringing the shell up removes it and the program's
// notifications. On this desktop the badge on the tray icon also stands for
// the taskbar buttons' overlay, which X11 taskbars do not have.
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/tray.hpp"

namespace tolm::shell {

struct App;

inline constexpr std::string_view kBadgeTooltip = "Tolm Project — есть уведомления";
inline constexpr std::uint8_t kBadgeColour[4] = {0xE0, 0x35, 0x3A, 0xFF};

struct UnreadBadgeState {
  std::mutex tray_mutex;  // held only to store or copy the handle
  std::shared_ptr<platform::Tray> tray;
  std::atomic<bool> unread{false};
};

UnreadBadgeState& unread_badge_state(App& app);
void store_badge_tray(App& app, std::shared_ptr<platform::Tray> tray);
void clear_unread_badge(App& app);
void apply_unread_badge(App& app, bool on);
// Removes every notification of the program; failures ignored.
void clear_toasts(App& app);
// From now on, bringing the shell up removes the program's notifications and
// seeing it clears the badge.
void clear_when_shell_seen(App& app);

// The base icon with, when on, a disc of radius 6 around (25, 25) in the
// badge colour replacing its pixels.
platform::Image tray_badge_image(const platform::Image& base, bool on);

// Hands over the badge's state, cleared when the shell is seen.
void manage_unread_badge_state(App& app);
// Gives the badge the tray that was built (TrayState), if any.
void store_built_tray(App& app);

}  // namespace tolm::shell
