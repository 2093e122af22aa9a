#pragma once
// Notifications of the site: `notify` shows a desktop notification, sets the
// unread badge when the shell is off screen and may play one of seven
// sounds; a click brings the shell up and hands the notification's payload to
// the page in `main` as "tolm:notification-open".
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/desktop_notifications.hpp"
#include "platform/sound.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/tray/toast_document.hpp"

namespace tolm::shell {

struct App;

inline constexpr std::string_view kToastGroup = "tolm-hub";
// What the notification server shows as the sender.
inline constexpr std::string_view kNotificationSender = "Tolm Project";
inline constexpr std::array<std::string_view, 7> kSoundNames = {
    "ping", "shop", "message", "support", "mention", "character", "moderation"};

struct NotificationsState {
  std::shared_ptr<platform::DesktopNotifications> desktop;
  std::shared_ptr<platform::SoundPlayer> sound;
  // Where the sound files are sought ("sounds/", then "resources/sounds/").
  std::filesystem::path resource_dir;
  // Ids of notifications the page gives none: 1, 2, 3, …
  std::atomic<std::int32_t> next_toast_id{1};
};

// "window.dispatchEvent(new CustomEvent('tolm:notification-open',{detail:…}));"
// with the payload as compact JSON, keys in ascending byte order.
std::string notification_open_script(const base::Json& payload);

struct NotifyArgs {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::int32_t> id;
  std::optional<std::string> sound;
  std::optional<base::Json> payload;
};
Answer notify_command(App& app, const CallContext&, const NotifyArgs& args);
Status show_toast(App& app, std::string_view title, const std::optional<std::string>& body,
                  const std::string& tag, std::optional<base::Json> payload);
void remove_toast(App& app, const std::string& tag);
// Called on any thread when the user activates a notification: only hands
// the payload to the event loop.
void on_toast_activated(App& app, std::optional<base::Json> payload);
// The callback of the notification facility, for notifications it shows
// with extra data: a "payload" key there (a JSON null included) is the payload.
void on_notification_action(App& app, std::optional<platform::NotificationData> data);
void open_notification_on_main_thread(App& app, const std::optional<base::Json>& payload);
void emit_notification_open(App& app, const base::Json& payload);
void play_notification_sound(App& app, std::string_view name);

// Hands over the NotificationsState with the desktop's notifications and
// sound player.
Status register_notifications(App& app);
// Gives the registered notification facility its action callback.
Status register_notification_action(App& app);

}  // namespace tolm::shell
