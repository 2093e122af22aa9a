/*
 * Builds GTK menus from item descriptions and pops one up over a window, sending each activated
 * item's id to one pick handler. fill walks the items recursively, makes each widget with
 * new_menu_item and hangs a Pick (the item's id plus a shared pointer to the handler) on every
 * activatable item's "activate" signal. Each Pick is deleted with its signal closure, so the
 * shared handler lives as long as any item widget does. popup_menu_over holds its own sunk
 * reference to the menu and hands it to destroy_later, which destroys the menu on idle after
 * "deactivate" so that an item's "activate" still reaches its Pick.
 */
#include "shell/gtk/gtk_popup_menu.hpp"

#include <memory>

namespace tolm::platform {

namespace {

using PickHandler = std::function<void(const std::string& id)>;

// One per connected item; free_pick deletes it when the item's signal closure is released.
struct Pick {
  std::string id;
  std::shared_ptr<PickHandler> handler;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* pick = static_cast<Pick*>(data);
  // An empty std::function is allowed and then an activation does nothing.
  if (*pick->handler) (*pick->handler)(pick->id);
}

void free_pick(gpointer data, GClosure*) {
  delete static_cast<Pick*>(data);
}

Status fill(GtkMenuShell* shell, const std::vector<MenuItemSpec>& items,
            const std::shared_ptr<PickHandler>& handler) {
  for (const auto& entry : items) {
    GtkWidget* widget = new_menu_item(entry);
    if (widget == nullptr) return fail("пункт меню не создан: {}", entry.id);
    if (entry.kind == MenuItemKind::submenu) {
      GtkWidget* submenu = gtk_menu_new();
      if (submenu == nullptr) {
        gtk_widget_destroy(widget);
        return fail("подменю не создано: {}", entry.id);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      // A failing child stops the whole fill; this item and its submenu are destroyed before being
      // appended, but items already appended to `shell` stay.
      if (auto filled = fill(GTK_MENU_SHELL(submenu), entry.children, handler); !filled) {
        gtk_widget_destroy(widget);
        return filled;
      }
    } else if (entry.kind != MenuItemKind::separator) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(&on_activate),
                            new Pick{entry.id, handler}, &free_pick, GConnectFlags{});
    }
    gtk_menu_shell_append(shell, widget);
    gtk_widget_show_all(widget);
  }
  return {};
}

void destroy_later(GtkMenuShell* menu, gpointer) {
  // An item's "activate" comes after the menu's "deactivate": the menu goes
  // once the loop is idle again.
  g_idle_add(
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      menu);
}

}  // namespace

GtkWidget* new_menu_item(const MenuItemSpec& entry) {
  GtkWidget* widget = nullptr;
  switch (entry.kind) {
    case MenuItemKind::item:
    case MenuItemKind::submenu:
      widget = gtk_menu_item_new_with_label(entry.text.c_str());
      break;
    case MenuItemKind::check:
      widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
      if (widget) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
      break;
    case MenuItemKind::separator:
      widget = gtk_separator_menu_item_new();
      break;
  }
  if (widget) gtk_widget_set_sensitive(widget, entry.enabled);
  return widget;
}

Status fill_menu(GtkMenuShell* shell, const std::vector<MenuItemSpec>& items,
                 const PickHandler& on_pick) {
  return fill(shell, items, std::make_shared<PickHandler>(on_pick));
}

Status popup_menu_over(GtkWidget* window, const std::vector<MenuItemSpec>& items,
                       std::optional<Position> position, const PickHandler& on_pick) {
  if (items.empty()) return fail("меню пусто");
  g_autoptr(GtkWidget) menu = gtk_menu_new();
  if (menu == nullptr) return fail("меню не создано");
  // Takes the floating reference, so g_autoptr drops it on the failure returns after the menu is
  // destroyed.
  g_object_ref_sink(menu);
  if (auto filled = fill_menu(GTK_MENU_SHELL(menu), items, on_pick); !filled) {
    gtk_widget_destroy(menu);
    return filled;
  }
  gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(&destroy_later), nullptr);
  GdkWindow* gdk = gtk_widget_get_window(window);
  // A copy of the event being handled, or null; it is freed after the popup call.
  GdkEvent* trigger = gtk_get_current_event();
  // A position is used only while the window has a GdkWindow; otherwise the menu opens at the
  // pointer.
  if (position && gdk != nullptr) {
    // A 1×1 rectangle at the point, with both gravities north-west, puts the menu's top-left
    // corner there.
    const GdkRectangle at{position->x, position->y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           trigger);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
  }
  if (trigger != nullptr) gdk_event_free(trigger);
  // A menu that could not take the pointer never shows, nor closes.
  if (!gtk_widget_get_visible(menu)) {
    gtk_widget_destroy(menu);
    return fail("меню не показано");
  }
  // destroy_later drops the reference once the menu is closed.
  (void)g_steal_pointer(&menu);
  return {};
}

}  // namespace tolm::platform
