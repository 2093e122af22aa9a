#pragma once
// The menu module of the page API: menus, submenus and their items held by
// id, popped up over a window where the page asks, or shown by a tray icon.
// A picked item reaches the page through the handler channel it was made
// with; a check item's mark flips first; the predefined items do their own
// work (editing commands, minimise, maximise) in the window of their page.
// This desktop shows no menu bar: a menu cannot become a window's or the
// application's menu.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/tray.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/page_api/page_resources.hpp"

namespace tolm::shell {

struct App;

enum class MenuKind { menu, submenu, item, check, icon, predefined };

class MenuNode final : public PageResource {
 public:
  // Fields are guarded by one lock for every menu (menus are small and
  // touched by page calls and picks only).
  MenuKind kind = MenuKind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::optional<platform::Image> icon;
  std::string predefined;  // "Separator", "Copy", …
  std::vector<std::shared_ptr<MenuNode>> items;
  std::uint32_t rid = 0;
  std::string owner;  // the window whose page made it
  std::optional<std::uint64_t> handler;
  std::uint64_t document = 0;  // the owner's document the handler belongs to
  std::string native_id;       // unique in the run; what the desktop's menu reports
  // The containers that hold this node, one entry per place.
  std::vector<std::weak_ptr<MenuNode>> parents;
};

// How deep menus nest (a menu and its submenus, counted from the menu) and
// how many entries one shown menu may have: the desktop builds and tears
// down menus recursively, and a page must not be able to make either blow up.
inline constexpr int kMaxMenuDepth = 32;
inline constexpr std::size_t kMaxMenuEntries = 4096;

// A menu as the desktop shows it, with the way back from a picked id.
struct MenuSnapshot {
  std::vector<platform::MenuItemSpec> items;
  std::map<std::string, std::weak_ptr<MenuNode>> nodes;
};

Result<std::shared_ptr<MenuNode>> menu_node_of(App& app, const std::string& label,
                                               std::uint32_t rid);
// The items of a menu or submenu; refused when it is too large to show.
Result<MenuSnapshot> snapshot_menu(const std::shared_ptr<MenuNode>& menu);
// A pick of the desktop's menu, on the event-loop thread.
void on_menu_pick(App& app, const MenuSnapshot& snapshot, const std::string& native_id);

// The commands of the module, for the framework command table.
std::vector<Command> menu_module_commands();

}  // namespace tolm::shell
