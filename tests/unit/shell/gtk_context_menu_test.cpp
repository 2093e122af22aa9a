// The web views' context menu as WebKit offers it, pruned to the editing
// items; on a real display (Xvfb in the test run), skipped without one.
#include "shell/gtk/gtk_context_menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gtk_display.hpp"

namespace tolm::platform {
namespace {

using test::have_display;

// What WebKit offers on a page and in a text field, navigation included.
WebKitContextMenu* offered_menu() {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (const auto action :
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}) {
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
  }
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  return menu;
}

std::vector<WebKitContextMenuAction> actions(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> out;
  for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next) {
    out.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(at->data)));
  }
  return out;
}

// What the menu shows for each item.
std::vector<std::string> labels(WebKitContextMenu* menu) {
  std::vector<std::string> out;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next) {
    GtkAction* action = webkit_context_menu_item_get_action(WEBKIT_CONTEXT_MENU_ITEM(at->data));
    const char* label = action ? gtk_action_get_label(action) : nullptr;
    out.emplace_back(label ? label : "");
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return out;
}

// In Russian whatever WebKit's catalogue has for the locale.
TEST(GtkContextMenu, TheEditingItemsSpeakRussian) {
  if (!have_display()) GTEST_SKIP() << "no display";
  WebKitContextMenu* field = offered_menu();
  ASSERT_FALSE(keep_editing_items(field, true));
  EXPECT_EQ(labels(field), (std::vector<std::string>{"Вы_резать", "_Копировать", "Вст_авить"}));
  g_object_unref(field);
}

TEST(GtkContextMenu, OnlyCutCopyAndPasteInATextFieldAndNoMenuElsewhere) {
  if (!have_display()) GTEST_SKIP() << "no display";
  WebKitContextMenu* field = offered_menu();
  EXPECT_FALSE(keep_editing_items(field, true));
  EXPECT_EQ(actions(field), (std::vector<WebKitContextMenuAction>{
                                WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                WEBKIT_CONTEXT_MENU_ACTION_PASTE}));
  g_object_unref(field);

  WebKitContextMenu* page = offered_menu();
  EXPECT_TRUE(keep_editing_items(page, false)) << "no menu over the page";
  EXPECT_TRUE(actions(page).empty());
  g_object_unref(page);

  WebKitContextMenu* empty = webkit_context_menu_new();
  webkit_context_menu_append(
      empty, webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_RELOAD));
  EXPECT_TRUE(keep_editing_items(empty, true)) << "a field without editing items shows none";
  g_object_unref(empty);
}

}  // namespace
}  // namespace tolm::platform
