#pragma once
// A context menu popped up over a window, built from item descriptions.
// Event-loop thread only.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace tolm::platform {

// The widget of one item, its state set; a submenu's item has no submenu yet.
// Null when GTK cannot make it.
GtkWidget* new_menu_item(const MenuItemSpec& entry);

// Fills `shell` with the items, submenus included; `on_pick` gets the id of
// an activated item. The handler lives as long as the widgets.
Status fill_menu(GtkMenuShell* shell, const std::vector<MenuItemSpec>& items,
                 const std::function<void(const std::string& id)>& on_pick);

// Pops a menu up over `window` at `position` (logical pixels of its client
// area), or at the pointer; the menu is destroyed once it is closed.
Status popup_menu_over(GtkWidget* window, const std::vector<MenuItemSpec>& items,
                       std::optional<Position> position,
                       const std::function<void(const std::string& id)>& on_pick);

}  // namespace tolm::platform
