#pragma once
// The tray icon: the product's logo with the tooltip "Tolm Project", a menu of
// "Показать Tolm Project", "Запускать при входе в систему" (a check item) and "Выход",
// and a double click that brings the shell up.
#include <memory>
#include <string>
#include <string_view>

#include "platform/tray.hpp"

namespace tolm::shell {

struct App;

inline constexpr std::string_view kTrayTooltip = "Tolm Project";
inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayAutostartId = "autostart";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kTrayShowText = "Показать Tolm Project";
inline constexpr std::string_view kTrayAutostartText = "Запускать при входе в систему";
inline constexpr std::string_view kTrayQuitText = "Выход";
inline constexpr int kTrayIconSize = 32;

// The built tray, for the unread badge.
struct TrayState {
  std::shared_ptr<platform::Tray> tray;
};

// The logo: 32 × 32 opaque RGBA pixels, part of the program (the same
// picture as the program's icon and the splash logo).
const platform::Image& tray_icon_image();

// The icon, tooltip, menu and handlers; the check mark as given.
platform::TraySpec tray_spec(App& app, bool autostart_checked);

// Builds the tray (the check mark from is_autostart_enabled) and hands it
// over as TrayState; whether a tray of the desktop shows its icon is kept in
// TrayPresence. An item, the menu or the icon that cannot be created fails
// it.
Status build_tray(App& app, const platform::TrayFactory& factory);

void on_tray_menu_event(App& app, platform::Tray& tray, std::string_view id);
void on_tray_icon_event(App& app, platform::TrayIconEvent event);

// build_tray with the desktop's tray.
Status build_desktop_tray(App& app);

}  // namespace tolm::shell
