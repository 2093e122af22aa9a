#include "shell/gtk/gtk_context_menu.hpp"

namespace tolm::platform {

bool keep_editing_items(WebKitContextMenu* menu, bool editable) {
  if (!editable) {
    webkit_context_menu_remove_all(menu);
    return true;
  }
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace tolm::platform
