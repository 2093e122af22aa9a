#include "shell/tray/unread_badge.hpp"

#include "shell/app.hpp"
#include "shell/tray/notifications.hpp"
#include "shell/tray/tray_menu.hpp"

namespace tolm::shell {

UnreadBadgeState& unread_badge_state(App& app) {
  return app.states.get<UnreadBadgeState>();
}

void store_badge_tray(App& app, std::shared_ptr<platform::Tray> tray) {
  auto& state = unread_badge_state(app);
  std::lock_guard lock(state.tray_mutex);
  state.tray = std::move(tray);
}

void clear_unread_badge(App& app) {
  if (unread_badge_state(app).unread.exchange(false)) apply_unread_badge(app, false);
}

void apply_unread_badge(App& app, bool on) {
  auto& state = unread_badge_state(app);
  std::shared_ptr<platform::Tray> tray;
  {
    std::lock_guard lock(state.tray_mutex);
    tray = state.tray;
  }
  if (!tray) return;
  (void)tray->set_icon(tray_badge_image(tray_icon_image(), on));
  (void)tray->set_tooltip(std::string(on ? kBadgeTooltip : kTrayTooltip));
}

void clear_toasts(App& app) {
  if (auto* notifications = app.states.find<NotificationsState>();
      notifications && notifications->desktop) {
    notifications->desktop->clear_all();
  }
}

void clear_when_shell_seen(App& app) {
  app.shell_seen.brought_up.emplace_back(&clear_toasts);
  app.shell_seen.seen.emplace_back(&clear_unread_badge);
}

platform::Image tray_badge_image(const platform::Image& base, bool on) {
  platform::Image image = base;
  if (!on) return image;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - 25.0f;
      const float dy = static_cast<float>(y) + 0.5f - 25.0f;
      if (dx * dx + dy * dy > 36.0f) continue;
      auto* pixel = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      for (int c = 0; c < 4; ++c) pixel[c] = kBadgeColour[c];
    }
  }
  return image;
}

void manage_unread_badge_state(App& app) {
  app.states.manage(std::make_shared<UnreadBadgeState>());
  clear_when_shell_seen(app);
}

void store_built_tray(App& app) {
  if (auto* tray = app.states.find<TrayState>()) store_badge_tray(app, tray->tray);
}

}  // namespace tolm::shell
