#include "shell/gtk/gtk_context_menu.hpp"

namespace tolm::platform {

namespace {

// WebKit's own labels come from its translation catalogue, which has none
// for these in Russian on some systems; the program speaks Russian anyway.
const char* russian_label(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return "Вы_резать";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return "_Копировать";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return "Вст_авить";
    default:
      return nullptr;
  }
}

}  // namespace

bool keep_editing_items(WebKitContextMenu* menu, bool editable) {
  if (!editable) {
    webkit_context_menu_remove_all(menu);
    return true;
  }
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    const char* label = russian_label(action);
    // The same action under our label, in the same place.
    if (label != nullptr) {
      webkit_context_menu_insert(
          menu, webkit_context_menu_item_new_from_stock_action_with_label(action, label),
          static_cast<gint>(i));
    }
    webkit_context_menu_remove(menu, item);
  }
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace tolm::platform
