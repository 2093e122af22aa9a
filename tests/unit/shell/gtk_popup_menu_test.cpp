// Popup menus on a real display (Xvfb in the test run); skipped without one.
#include "shell/gtk/gtk_popup_menu.hpp"

#include <gtest/gtest.h>

#include "gtk_display.hpp"

namespace tolm::platform {
namespace {

using test::have_display;

void settle() {
  for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration();
}

std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> found;
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* at = children; at; at = at->next) found.push_back(GTK_WIDGET(at->data));
  g_list_free(children);
  return found;
}

TEST(GtkPopupMenu, ShowsTheTreeOverTheWindowAndReportsThePick) {
  if (!have_display()) GTEST_SKIP() << "no display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  gtk_widget_show(window);
  settle();
  std::vector<std::string> picks;
  const std::vector<MenuItemSpec> items = {
      {"open", MenuItemKind::item, "Открыть", true, false, {}},
      {"", MenuItemKind::separator, "", true, false, {}},
      {"more",
       MenuItemKind::submenu,
       "Ещё",
       true,
       false,
       {{"sound", MenuItemKind::check, "Звук", true, true, {}},
        {"off", MenuItemKind::item, "Нельзя", false, false, {}}}},
  };
  ASSERT_TRUE(popup_menu_over(window, items, Position{10, 20},
                              [&](const std::string& id) { picks.push_back(id); }));
  GList* menus = gtk_menu_get_for_attach_widget(window);
  ASSERT_EQ(g_list_length(menus), 1u);
  GtkWidget* menu = GTK_WIDGET(menus->data);
  EXPECT_TRUE(gtk_widget_get_visible(menu));
  const auto top = children_of(menu);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(top[0])), "Открыть");
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(top[1]));
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[2]));
  ASSERT_NE(submenu, nullptr);
  const auto inner = children_of(submenu);
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(inner[0])));
  EXPECT_FALSE(gtk_widget_get_sensitive(inner[1]));

  gtk_menu_item_activate(GTK_MENU_ITEM(inner[0]));
  gtk_menu_item_activate(GTK_MENU_ITEM(top[0]));
  EXPECT_EQ(picks, (std::vector<std::string>{"sound", "open"}));
  // Closed, the menu goes once the loop is idle.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
  settle();
  EXPECT_EQ(gtk_menu_get_for_attach_widget(window), nullptr);
  gtk_widget_destroy(window);
}

TEST(GtkPopupMenu, AnEmptyMenuIsNotShown) {
  if (!have_display()) GTEST_SKIP() << "no display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  settle();
  EXPECT_EQ(popup_menu_over(window, {}, std::nullopt, {}).error(), "меню пусто");
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace tolm::platform
