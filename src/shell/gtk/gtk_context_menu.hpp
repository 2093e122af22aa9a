#pragma once
// The web views' context menu: the editing items (cut, copy, paste) in a text
// field, and nothing elsewhere. Navigation items (back, forward, stop,
// reload) would take the page away from under the launcher's own state.
#include <webkit2/webkit2.h>

namespace tolm::platform {

// Leaves only the editing items in `menu`; true when nothing is left to show.
bool keep_editing_items(WebKitContextMenu* menu, bool editable);

}  // namespace tolm::platform
