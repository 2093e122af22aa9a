#pragma once
// The tray icon with its tooltip and context menu. Headless: the GTK
// implementation lives in shell/gtk, fakes in tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::platform {

// Raw RGBA pixels, 4 bytes a pixel, rows from the top.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

class Tray;

enum class MenuItemKind { item, check, separator, submenu };

struct MenuItemSpec {
  std::string id;  // empty for a separator
  MenuItemKind kind = MenuItemKind::item;
  std::string text;
  bool enabled = true;
  bool checked = false;                // check items: the mark when built
  std::vector<MenuItemSpec> children;  // submenus: their items
};

enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle, other };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  std::optional<MouseButton> button;  // clicks only
};

struct TraySpec {
  Image icon;
  std::string tooltip;
  std::vector<MenuItemSpec> menu;  // top to bottom
  // Off: the left button never opens the menu; the right button does.
  bool menu_on_left_click = false;
  // A menu item was picked, by its id; `tray` holds the items. A check item's
  // mark has already been changed by the menu when this runs. Runs on the
  // event-loop thread.
  std::function<void(Tray& tray, const std::string& id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
  // The icon's activation: a single click with the left button, or the
  // desktop's own way to activate it (a key). Runs on the event-loop thread.
  std::function<void()> on_activate;
  // A tray of the desktop shows the icon now, or none does any more (its host
  // left, or refused the icon). Not shown until this first says so. Runs on
  // the event-loop thread.
  std::function<void(bool shown)> on_shown;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status set_icon(const Image& icon) = 0;
  virtual Status set_tooltip(std::string tooltip) = 0;
  // A check item's mark. Setting it from here never reaches on_menu.
  virtual Result<bool> is_checked(std::string_view id) = 0;
  virtual Status set_checked(std::string_view id, bool checked) = 0;
  // Replaces the menu; on_menu gets the new items' ids.
  virtual Status set_menu(std::vector<MenuItemSpec> menu) = 0;
  virtual Status set_visible(bool visible) = 0;
  // The title a desktop may show beside or for the icon.
  virtual Status set_title(std::string title) = 0;
  virtual Status set_menu_on_left_click(bool on_left) = 0;
};

// Builds the icon with its menu; fails when an item, the menu or the icon
// cannot be created.
using TrayFactory = std::function<Result<std::shared_ptr<Tray>>(TraySpec spec)>;

}  // namespace tolm::platform
