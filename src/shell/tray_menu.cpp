#include "shell/tray_menu.hpp"

#include "base/log.hpp"
#include "platform/linux/desktop/tray_gtk.hpp"
#include "shell/app.hpp"
#include "shell/autostart.hpp"
#include "shell/services.hpp"
#include "shell/windows.hpp"

namespace tolm::shell {

namespace {

// Handlers run on the event-loop thread; a mark put back after a failed
// change must never count as the user's click.
thread_local bool restoring_mark = false;

platform::Image draw_logo() {
  platform::Image image;
  image.width = kTrayIconSize;
  image.height = kTrayIconSize;
  image.rgba.resize(kTrayIconSize * kTrayIconSize * 4);
  const auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto* pixel = &image.rgba[(y * kTrayIconSize + x) * 4];
    pixel[0] = r;
    pixel[1] = g;
    pixel[2] = b;
    pixel[3] = 0xff;
  };
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      const float dx = x + 0.5f - 16.0f;
      const float dy = y + 0.5f - 16.0f;
      const bool disc = dx * dx + dy * dy <= 15.0f * 15.0f;
      // The letter T on a blue disc over the windows' dark background.
      const bool bar = y >= 8 && y <= 11 && x >= 8 && x <= 23;
      const bool stem = y >= 12 && y <= 24 && x >= 14 && x <= 17;
      if (disc && (bar || stem)) {
        put(x, y, 0xff, 0xff, 0xff);
      } else if (disc) {
        put(x, y, 0x2a, 0x5c, 0xd8);
      } else {
        put(x, y, 0x0b, 0x0d, 0x11);
      }
    }
  }
  return image;
}

}  // namespace

const platform::Image& tray_icon_image() {
  static const platform::Image image = draw_logo();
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
  spec.menu_on_left_click = false;
  spec.on_menu = [&app](platform::Tray& tray, const std::string& id) {
    on_tray_menu_event(app, tray, id);
  };
  spec.on_icon = [&app](platform::TrayIconEvent event) { on_tray_icon_event(app, event); };
  return spec;
}

Status build_tray(App& app, const platform::TrayFactory& factory) {
  auto tray = factory(tray_spec(app, is_autostart_enabled(app)));
  if (!tray) return std::unexpected(tray.error());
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
    const bool wanted = tray.is_checked(kTrayAutostartId).value_or(false);
    if (auto changed = set_autostart(app, wanted)) {
      base::log_info("автозапуск: {}", wanted ? "включён" : "выключен");
    } else {
      restoring_mark = true;
      (void)tray.set_checked(kTrayAutostartId, !wanted);
      restoring_mark = false;
      base::log_warn("автозапуск: {}", changed.error());
    }
  }
}

void on_tray_icon_event(App& app, platform::TrayIconEvent event) {
  if (event.kind == platform::TrayIconEventKind::double_click) show_shell(app);
}

void install_tray(ShellServices& services) {
  services.build_tray = [](App& app) {
    return build_tray(app, platform::gtk_tray_factory(app.desktop));
  };
}

}  // namespace tolm::shell
