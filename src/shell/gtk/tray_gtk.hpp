#pragma once
// The tray icon: a StatusNotifierItem (tray_sni.hpp) where the session has a
// watcher, which today's panels are, and an XEmbed icon (GtkStatusIcon) while
// none shows it, for the older trays. Both carry the same icon, tooltip and
// menu; a host's click is the icon's activation and two within the
// double-click time a double click, and the host opens the menu on the right
// button. Whether a tray shows either is told to the spec's on_shown as it
// changes.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/tray.hpp"

namespace tolm::platform {

class GtkTray final : public Tray {
 public:
  // On the event-loop thread, GTK initialised.
  static Result<std::shared_ptr<GtkTray>> create(Desktop& desktop, TraySpec spec);
  ~GtkTray() override;

  // Carried to the event loop when called from another thread.
  Status set_icon(const Image& icon) override;
  Status set_tooltip(std::string tooltip) override;
  Result<bool> is_checked(std::string_view id) override;
  Status set_checked(std::string_view id, bool checked) override;
  Status set_menu(std::vector<MenuItemSpec> menu) override;
  Status set_visible(bool visible) override;
  Status set_title(std::string title) override;
  Status set_menu_on_left_click(bool on_left) override;

  // What the user sees and does, for tests on a real display: the icon's
  // pixels and tooltip, the menu's labels (separators as ""), a pick of an
  // item as the menu delivers it, a press of a mouse button on the icon
  // (whether it opened the menu is answered).
  Image icon() const;
  bool visible() const;
  std::string tooltip() const;
  std::vector<std::string> menu_labels() const;
  void pick(std::string_view id);
  bool press(int button, bool double_click);

  struct Impl;
  explicit GtkTray(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The factory start-up builds the tray with.
TrayFactory gtk_tray_factory(Desktop& desktop);

}  // namespace tolm::platform
