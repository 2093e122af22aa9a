/*
 * Builds the tray from tray_spec, whose menu, icon and activation handlers call back into this
 * file and into show_shell. build_tray records whether the icon is shown in TrayPresence and
 * stores the built tray as TrayState. The check item toggles start at logon. If that fails, the
 * mark is put back while restoring_mark is set, so the event the put-back may raise is not taken
 * as a new click.
 */
#include "shell/tray/tray_menu.hpp"

#include <cstdint>
#include <iterator>

#include "base/log.hpp"
#include "shell/app.hpp"
#include "shell/tray/autostart.hpp"
#include "shell/tray_presence.hpp"
#include "shell/windows/windows.hpp"

namespace tolm::shell {

namespace {

// Handlers run on the event-loop thread; a mark put back after a failed
// change must never count as the user's click.
thread_local bool restoring_mark = false;

// The product's logo, drawn by config/icons/make_icon.py from the same
// picture as the program's icon.
constexpr std::uint8_t kTrayIconPixels[] = {
#include "../../../config/icons/tray_icon.inc"
};
// Makes sure the included table holds exactly one RGBA quadruple per pixel of the square icon.
static_assert(sizeof(kTrayIconPixels) ==
              static_cast<std::size_t>(kTrayIconSize) * kTrayIconSize * 4);

}  // namespace

const platform::Image& tray_icon_image() {
  // Built once on first use and shared by every later call.
  static const platform::Image image{
      kTrayIconSize, kTrayIconSize, {std::begin(kTrayIconPixels), std::end(kTrayIconPixels)}};
  return image;
}

platform::TraySpec tray_spec(App& app, bool autostart_checked) {
  using platform::MenuItemKind;
  platform::TraySpec spec;
  spec.icon = tray_icon_image();
  spec.tooltip = std::string(kTrayTooltip);
  spec.menu = {
      {std::string(kTrayShowId), MenuItemKind::item, std::string(kTrayShowText), true, false},
      {std::string(kTrayAutostartId), MenuItemKind::check, std::string(kTrayAutostartText), true,
       autostart_checked},
      {"", MenuItemKind::separator, "", true, false},
      {std::string(kTrayQuitId), MenuItemKind::item, std::string(kTrayQuitText), true, false},
  };
  // A left click does not open the menu; on_activate handles it and shows the shell.
  spec.menu_on_left_click = false;
  spec.on_menu = [&app](platform::Tray& tray, const std::string& id) {
    on_tray_menu_event(app, tray, id);
  };
  spec.on_icon = [&app](platform::TrayIconEvent event) { on_tray_icon_event(app, event); };
  // Linux desktops bring a program up on a single click of its icon.
  spec.on_activate = [&app] { show_shell(app); };
  return spec;
}

Status build_tray(App& app, const platform::TrayFactory& factory) {
  auto& presence = app.states.obtain<TrayPresence>();
  platform::TraySpec spec = tray_spec(app, is_autostart_enabled(app));
  // presence lives in app.states, so the handler refers to it there rather than holding a copy.
  spec.on_shown = [&presence](bool shown) {
    presence.icon_shown = shown;
    if (shown) {
      base::log_info("трей: значок показан");
    } else {
      base::log_info("трей: значок не показан — закрытое окно будет свёрнуто");
    }
  };
  // A factory failure returns before any TrayState is stored.
  TOLM_TRY(tray, factory(std::move(spec)));
  app.states.manage(std::make_shared<TrayState>(TrayState{std::move(*tray)}));
  return {};
}

void on_tray_menu_event(App& app, platform::Tray& tray, std::string_view id) {
  if (id == kTrayShowId) {
    show_shell(app);
  } else if (id == kTrayQuitId) {
    app.desktop.exit(0);
  } else if (id == kTrayAutostartId) {
    if (restoring_mark) return;
    // Reads the mark after the click has changed it. A mark that cannot be read counts as
    // unchecked, which means disable.
    const bool wanted = tray.is_checked(kTrayAutostartId).value_or(false);
    if (auto changed = set_autostart(app, wanted)) {
      base::log_info("автозапуск: {}", wanted ? "включён" : "выключен");
    } else {
      // The flag stays set only around set_checked, in case setting the mark raises a menu event
      // on this same thread.
      restoring_mark = true;
      (void)tray.set_checked(kTrayAutostartId, !wanted);
      restoring_mark = false;
      base::log_warn("автозапуск: {}", changed.error());
    }
  }
}

void on_tray_icon_event(App& app, platform::TrayIconEvent event) {
  // Other icon events are ignored; a single click arrives through on_activate instead.
  if (event.kind == platform::TrayIconEventKind::double_click) show_shell(app);
}

Status build_desktop_tray(App& app) {
  if (!app.desktop_parts.tray_factory) return fail("трей недоступен");
  return build_tray(app, app.desktop_parts.tray_factory);
}

}  // namespace tolm::shell
