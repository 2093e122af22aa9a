#pragma once
// The tray icon as a StatusNotifierItem, with its menu as a D-Bus menu: what
// the panels of today's desktops show (KDE Plasma, GNOME with its tray
// extension, Xfce, Budgie, MATE, Cinnamon, LXQt, the bars of tiling window
// managers). Written over GDBus rather than taken from an indicator library,
// which gives no tooltip, no activation of the icon and only named icons.
// Each item has a bus connection of its own, so that dropping it drops it
// from the panel too. On the event-loop thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.hpp"

namespace tolm::platform {

class SniItem {
 public:
  struct Handlers {
    // The host's click on the icon (Activate), its middle click
    // (SecondaryActivate) and its ask for the menu (ContextMenu).
    std::function<void()> on_activate;
    std::function<void()> on_secondary_activate;
    std::function<void()> on_context_menu;
    // An item of the exported menu was picked, by its id.
    std::function<void(const std::string& id)> on_menu;
    // A host shows the item now, or none does any more: the watcher took
    // the item and says a host is there, or it refused the item, lost its
    // host or left the bus.
    std::function<void(bool shown)> on_shown;
  };

  // Connects to the session bus in the background and registers with the
  // desktop's StatusNotifierWatcher whenever one is on it; null without a
  // session bus. Nothing here waits for the bus.
  static std::unique_ptr<SniItem> create(Handlers handlers, const Image& icon,
                                         const std::string& tooltip,
                                         const std::vector<MenuItemSpec>& menu);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  bool shown() const;
  void set_icon(const Image& icon);
  void set_tooltip(const std::string& tooltip);
  void set_title(const std::string& title);
  void set_visible(bool visible);
  void set_menu_on_left_click(bool on_left);
  void set_menu(const std::vector<MenuItemSpec>& menu);
  void set_checked(const std::string& id, bool checked);

  struct Impl;
  explicit SniItem(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::platform
