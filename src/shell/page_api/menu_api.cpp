/*
 * Keeps a page's menus as MenuNode resources in its window's table. Nodes link downward through
 * shared items and upward through weak parents, and one process-wide mutex guards every node's
 * fields. Commands build nodes, fill containers under nesting checks, and read or set fields. A
 * node is filled in before publish gives it an rid. popup and the tray turn a container into a
 * MenuSnapshot: platform MenuItemSpec entries plus a map from each native_id back to its node.
 * on_menu_pick then uses that map to flip a check mark and to run a predefined action or send the
 * node's id to the page's handler channel.
 */
#include "shell/page_api/menu_api.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/page_api/image_api.hpp"
#include "shell/page_api/page_events.hpp"

namespace tolm::shell {

namespace {

// A function-local static, so the single menu lock is constructed on first use.
std::mutex& menu_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Atomic counters, so concurrent calls never get the same number. Both start at 1 and run for the
// whole process.
std::atomic<std::uint64_t> next_native{1};
// One counter serves every kind, so generated ids such as "Check-7" are unique across kinds.
std::atomic<std::uint64_t> next_auto_id{1};

// Maps the page's kind names to MenuKind. new_body uses it forward and kind_name backward.
constexpr std::array<std::pair<std::string_view, MenuKind>, 6> kKinds = {{
    {"Menu", MenuKind::menu},
    {"Submenu", MenuKind::submenu},
    {"MenuItem", MenuKind::item},
    {"Check", MenuKind::check},
    {"Icon", MenuKind::icon},
    {"Predefined", MenuKind::predefined},
}};

// The predefined items this desktop can carry out, with their texts.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kPredefined = {{
    {"Separator", ""},
    {"Undo", "Отменить"},
    {"Redo", "Повторить"},
    {"Cut", "Вырезать"},
    {"Copy", "Копировать"},
    {"Paste", "Вставить"},
    {"SelectAll", "Выделить всё"},
    {"Minimize", "Свернуть"},
    {"Maximize", "Развернуть"},
}};

constexpr std::string_view kNoMenuBar =
    "На этом рабочем столе у окон нет строки меню: меню показывается всплывающим или у значка в "
    "трее";

// Reverse lookup for answers and generated ids, with "MenuItem" when no entry matches.
std::string_view kind_name(MenuKind kind) {
  for (const auto& [name, known] : kKinds) {
    if (known == kind) return name;
  }
  return "MenuItem";
}

bool is_container(MenuKind kind) {
  return kind == MenuKind::menu || kind == MenuKind::submenu;
}

// The short reference that items, get and remove_at answer with.
base::Json ref_json(const MenuNode& node) {
  return {{"rid", node.rid}, {"kind", kind_name(node.kind)}, {"id", node.id}};
}

// The rid stays 0 until publish. native_id is what the desktop reports back on a pick.
std::shared_ptr<MenuNode> new_node(MenuKind kind, const std::string& owner) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->owner = owner;
  node->native_id = fmt::format("menu-{}", next_native.fetch_add(1));
  return node;
}

// Hands the node to the window's table; its id there is now known.
Status publish(App& app, const std::shared_ptr<MenuNode>& node) {
  // The rid is written under the menu lock because ref_json and the other readers take it under
  // that lock.
  TOLM_TRY(rid, page_resources(app).add(node->owner, node));
  std::lock_guard lock(menu_mutex());
  node->rid = *rid;
  return {};
}

// The walks below run under the menu lock. Nodes may sit in several
// containers, so each walk visits a node once.
using Visited = std::unordered_set<const MenuNode*>;

// Depth-first search. A node already visited answers false, because its subtree has already been
// searched from elsewhere.
bool holds(const MenuNode& root, const MenuNode* target, Visited& visited) {
  if (&root == target) return true;
  if (!visited.insert(&root).second) return false;
  for (const auto& item : root.items) {
    if (holds(*item, target, visited)) return true;
  }
  return false;
}

// Checks each direct item before descending into it. The root's own id is never compared, and the
// first match in this order wins.
std::shared_ptr<MenuNode> find_by_id(const MenuNode& root, std::string_view id, Visited& visited) {
  if (!visited.insert(&root).second) return nullptr;
  for (const auto& item : root.items) {
    if (item->id == id) return item;
    if (auto found = find_by_id(*item, id, visited)) return found;
  }
  return nullptr;
}

// Containers on the longest way down from the node, itself included.
int height(const MenuNode& node, std::unordered_map<const MenuNode*, int>& known) {
  if (!is_container(node.kind)) return 0;
  if (const auto it = known.find(&node); it != known.end()) return it->second;
  int below = 0;
  for (const auto& item : node.items) below = std::max(below, height(*item, known));
  known[&node] = below + 1;
  return below + 1;
}

// Containers on the longest way up from the node, itself excluded.
int level(const MenuNode& node, std::unordered_map<const MenuNode*, int>& known) {
  if (const auto it = known.find(&node); it != known.end()) return it->second;
  int above = 0;
  for (const auto& weak : node.parents) {
    if (const auto parent = weak.lock()) above = std::max(above, level(*parent, known) + 1);
  }
  known[&node] = above;
  return above;
}

// Whether the items may go into the container: never itself, and never
// deeper than kMaxMenuDepth counted from any menu that holds the container.
Status check_nesting(const MenuNode& container,
                     const std::vector<std::shared_ptr<MenuNode>>& items) {
  std::unordered_map<const MenuNode*, int> heights;
  std::unordered_map<const MenuNode*, int> levels;
  // `above` counts the containers from the top down to and including this one. For a submenu
  // inside a menu it is 2, so an item of height 31 gives 33 and is refused.
  const int above = level(container, levels) + 1;
  for (const auto& item : items) {
    Visited visited;
    // Refuses an item that is the container or holds it anywhere below, which would make a cycle.
    if (holds(*item, &container, visited)) return fail("Меню нельзя вложить само в себя");
    if (above + height(*item, heights) > kMaxMenuDepth) {
      return fail("Меню вложены глубже {} уровней", kMaxMenuDepth);
    }
  }
  return {};
}

// Puts the items in at `position`, each knowing its new container.
void place(const std::shared_ptr<MenuNode>& container, std::size_t position,
           const std::vector<std::shared_ptr<MenuNode>>& items) {
  // Callers make sure position is at most the list size. The items keep their given order.
  auto& list = container->items;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
  // One parent entry per place: a node put in the same container twice has two entries.
  for (const auto& item : items) item->parents.push_back(container);
}

// Takes one place of the item out of the container.
void unplace(const std::shared_ptr<MenuNode>& container,
             std::vector<std::shared_ptr<MenuNode>>::iterator it) {
  // Only the first matching parent entry is erased, matching the single place that is taken out.
  auto& parents = (*it)->parents;
  const auto parent = std::ranges::find_if(
      parents, [&](const std::weak_ptr<MenuNode>& weak) { return weak.lock() == container; });
  if (parent != parents.end()) parents.erase(parent);
  container->items.erase(it);
}

Result<std::shared_ptr<MenuNode>> node_arg(App& app, const CommandCall& call) {
  TOLM_TRY(rid, call.args.u32("rid"));
  return menu_node_of(app, call.label, *rid);
}

Result<std::shared_ptr<MenuNode>> container_arg(App& app, const CommandCall& call) {
  auto node = node_arg(app, call);
  // A lookup failure passes through unchanged; a node that exists but holds no items is refused.
  if (node && !is_container((*node)->kind)) return fail("Ресурс {} не меню", (*node)->rid);
  return node;
}

// Items to put into a container: ids of this window's items and submenus.
Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(App& app, const CommandCall& call,
                                                         const ArgReader& args) {
  TOLM_TRY(value, args.optional_json("items"));
  std::vector<std::shared_ptr<MenuNode>> items;
  // An absent "items" gives an empty list, so callers may always place the result.
  if (!*value) return items;
  if (!(*value)->is_array()) return fail("Недопустимое значение items: ожидался массив id");
  for (const auto& entry : **value) {
    // An id beyond 32 bits is refused rather than taken modulo 2^32.
    if (!entry.is_number_unsigned() ||
        entry.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return fail("Недопустимое значение items: ожидался массив id");
    }
    TOLM_TRY(item, menu_node_of(app, call.label, entry.get<std::uint32_t>()));
    // Top-level menus cannot be items. Submenus and leaf items can, and may sit in several
    // containers.
    if ((*item)->kind == MenuKind::menu) return fail("Меню {} нельзя вложить", (*item)->rid);
    items.push_back(std::move(*item));
  }
  return items;
}

// An exact, case-sensitive match against kPredefined. Anything else is refused as unsupported
// here.
Result<std::string> predefined_text(std::string_view name) {
  for (const auto& [known, text] : kPredefined) {
    if (known == name) return std::string(text);
  }
  return fail("Пункт меню {} на этом рабочем столе не поддерживается", name);
}

Status read_options(App& app, const CommandCall& call, const ArgReader& o,
                    const std::shared_ptr<MenuNode>& node_ptr) {
  MenuNode& node = *node_ptr;
  TOLM_TRY(id, o.optional_text("id"));
  // A missing id gets the kind name plus the shared counter, for example "Submenu-12".
  node.id = id->value_or(fmt::format("{}-{}", kind_name(node.kind), next_auto_id.fetch_add(1)));
  // A predefined node must name a supported item. Its text comes from the table unless a "text"
  // option replaces it below.
  if (node.kind == MenuKind::predefined) {
    TOLM_TRY(item, o.text("item"));
    TOLM_TRY(text, predefined_text(*item));
    node.predefined = std::move(*item);
    node.text = std::move(*text);
  }
  TOLM_TRY(text, o.optional_text("text"));
  if (*text) node.text = std::move(**text);
  TOLM_TRY(enabled, o.optional_boolean("enabled"));
  node.enabled = enabled->value_or(true);
  TOLM_TRY(checked, o.optional_boolean("checked"));
  // Only check items keep a mark; every other kind is left unchecked whatever the options say.
  node.checked = node.kind == MenuKind::check && checked->value_or(false);
  TOLM_TRY(accelerator, o.optional_text("accelerator"));
  node.accelerator = std::move(*accelerator);
  TOLM_TRY(icon, o.optional_u32("icon"));
  // An icon option on a kind other than icon is ignored. The picture is copied in now, so later
  // changes to that image resource do not reach the menu.
  if (*icon && node.kind == MenuKind::icon) {
    TOLM_TRY(image, image_of(app, call.label, **icon));
    node.icon = std::move(*image);
  }
  // items_arg looks up resources before the menu lock is taken. The nesting check and the placing
  // then run under one lock, so nothing changes between them.
  if (is_container(node.kind)) {
    TOLM_TRY(items, items_arg(app, call, o));
    std::lock_guard lock(menu_mutex());
    TOLM_CHECK(check_nesting(node, *items));
    place(node_ptr, 0, *items);
  }
  return {};
}

Answer new_body(App& app, const CommandCall& call) {
  TOLM_TRY(kind_text, call.args.text("kind"));
  const auto kind =
      std::ranges::find(kKinds, *kind_text, &std::pair<std::string_view, MenuKind>::first);
  if (kind == kKinds.end()) return fail("Недопустимое значение kind: {}", *kind_text);
  // The node gets an rid only when publish succeeds at the end. Any earlier failure leaves it out
  // of the window's table.
  auto node = new_node(kind->second, call.label);
  TOLM_TRY(options, call.args.optional_object("options"));
  // An empty options object lets read_options apply its defaults when the page passes none.
  const base::Json no_options = base::Json::object();
  const ArgReader none(call.key, no_options);
  TOLM_CHECK(read_options(app, call, *options ? **options : none, node));
  TOLM_TRY(handler, call.args.optional_channel_id("handler"));
  node->handler = *handler;
  // The document is recorded so a pick later reaches the document that made the node.
  node->document = call.document;
  TOLM_CHECK(publish(app, node));
  return base::Json{{"rid", node->rid}, {"id", node->id}};
}

// append, prepend and insert: the items go in at `at` (none: the end).
Answer put_items(App& app, const CommandCall& call, std::optional<std::size_t> at) {
  TOLM_TRY(container, container_arg(app, call));
  TOLM_TRY(items, items_arg(app, call, call.args));
  // The size check, the nesting check and the insert share one lock, so the list cannot change
  // between them.
  std::lock_guard lock(menu_mutex());
  const std::size_t size = (*container)->items.size();
  const std::size_t position = at.value_or(size);
  // With 3 items, position 3 appends and position 4 is refused.
  if (position > size) return fail("Позиция {} за концом меню ({})", position, size);
  TOLM_CHECK(check_nesting(**container, *items));
  place(*container, position, *items);
  return base::Json(nullptr);
}

Answer append_body(App& app, const CommandCall& call) {
  return put_items(app, call, std::nullopt);
}

Answer prepend_body(App& app, const CommandCall& call) {
  return put_items(app, call, 0);
}

Answer insert_body(App& app, const CommandCall& call) {
  TOLM_TRY(position, call.args.u32("position"));
  return put_items(app, call, *position);
}

Answer remove_body(App& app, const CommandCall& call) {
  TOLM_TRY(container, container_arg(app, call));
  TOLM_TRY(item_rid, call.args.u32("item"));
  TOLM_TRY(item, menu_node_of(app, call.label, *item_rid));
  std::lock_guard lock(menu_mutex());
  auto& list = (*container)->items;
  // Removes only the first place the item has in this container.
  const auto it = std::ranges::find(list, *item);
  if (it == list.end()) return fail("Пункта {} нет в меню {}", *item_rid, (*container)->rid);
  unplace(*container, it);
  return base::Json(nullptr);
}

Answer remove_at_body(App& app, const CommandCall& call) {
  TOLM_TRY(container, container_arg(app, call));
  TOLM_TRY(position, call.args.u32("position"));
  std::lock_guard lock(menu_mutex());
  auto& list = (*container)->items;
  // A position past the end answers null instead of failing.
  if (*position >= list.size()) return base::Json(nullptr);
  // The shared_ptr is copied before the erase so the node is still alive for ref_json.
  const auto removed = list[*position];
  unplace(*container, list.begin() + *position);
  return ref_json(*removed);
}

Answer items_body(App& app, const CommandCall& call) {
  TOLM_TRY(container, container_arg(app, call));
  std::lock_guard lock(menu_mutex());
  base::Json list = base::Json::array();
  for (const auto& item : (*container)->items) list.push_back(ref_json(*item));
  return list;
}

Answer get_body(App& app, const CommandCall& call) {
  TOLM_TRY(container, container_arg(app, call));
  TOLM_TRY(id, call.args.text("id"));
  std::lock_guard lock(menu_mutex());
  Visited visited;
  auto found = find_by_id(**container, *id, visited);
  return found ? ref_json(*found) : base::Json(nullptr);
}

// A body that reads or changes one node under the menu lock.
template <class F>
Answer with_node(App& app, const CommandCall& call, F f) {
  // The node is looked up before the lock is taken. f runs entirely under it.
  TOLM_TRY(node, node_arg(app, call));
  std::lock_guard lock(menu_mutex());
  return f(**node);
}

Answer text_body(App& app, const CommandCall& call) {
  return with_node(app, call, [](MenuNode& node) { return Answer(base::Json(node.text)); });
}

Answer set_text_body(App& app, const CommandCall& call) {
  TOLM_TRY(text, call.args.text("text"));
  return with_node(app, call, [&](MenuNode& node) {
    node.text = *text;
    return Answer(base::Json(nullptr));
  });
}

Answer is_enabled_body(App& app, const CommandCall& call) {
  return with_node(app, call, [](MenuNode& node) { return Answer(base::Json(node.enabled)); });
}

Answer set_enabled_body(App& app, const CommandCall& call) {
  TOLM_TRY(enabled, call.args.boolean("enabled"));
  return with_node(app, call, [&](MenuNode& node) {
    node.enabled = *enabled;
    return Answer(base::Json(nullptr));
  });
}

Answer is_checked_body(App& app, const CommandCall& call) {
  return with_node(app, call, [](MenuNode& node) -> Answer {
    if (node.kind != MenuKind::check) return fail("Пункт {} не флажок", node.rid);
    return base::Json(node.checked);
  });
}

Answer set_checked_body(App& app, const CommandCall& call) {
  TOLM_TRY(checked, call.args.boolean("checked"));
  return with_node(app, call, [&](MenuNode& node) -> Answer {
    if (node.kind != MenuKind::check) return fail("Пункт {} не флажок", node.rid);
    node.checked = *checked;
    return base::Json(nullptr);
  });
}

Answer set_accelerator_body(App& app, const CommandCall& call) {
  // A missing or null accelerator clears the stored one.
  TOLM_TRY(accelerator, call.args.optional_text("accelerator"));
  return with_node(app, call, [&](MenuNode& node) -> Answer {
    // Containers and predefined items refuse an accelerator; every other kind accepts it.
    if (is_container(node.kind) || node.kind == MenuKind::predefined) {
      return fail("У пункта {} нет сочетания клавиш", node.rid);
    }
    node.accelerator = *accelerator;
    return base::Json(nullptr);
  });
}

Answer set_icon_body(App& app, const CommandCall& call) {
  // The picture is looked up before the menu lock. No icon argument clears the node's icon.
  TOLM_TRY(icon, call.args.optional_u32("icon"));
  std::optional<platform::Image> image;
  if (*icon) {
    TOLM_TRY(found, image_of(app, call.label, **icon));
    image = std::move(*found);
  }
  return with_node(app, call, [&](MenuNode& node) -> Answer {
    if (node.kind != MenuKind::icon) return fail("У пункта {} нет значка", node.rid);
    node.icon = std::move(image);
    return base::Json(nullptr);
  });
}

Answer popup_body(App& app, const CommandCall& call) {
  TOLM_TRY(container, container_arg(app, call));
  TOLM_TRY(window, call.args.optional_text("window"));
  TOLM_TRY(at, call.args.optional_object("at"));
  std::optional<platform::Position> position;
  if (*at) {
    TOLM_TRY(x, (*at)->number("x"));
    TOLM_TRY(y, (*at)->number("y"));
    // The page's numbers are truncated to whole pixels.
    position = platform::Position{static_cast<int>(*x), static_cast<int>(*y)};
  }
  // Defaults to the caller's own window when no window label is given.
  const std::string label = window->value_or(call.label);
  // The popup shows this snapshot, so later edits to the menu do not change a menu already shown.
  // The shared_ptr keeps the snapshot alive as long as the callback holds it.
  TOLM_TRY(shown, snapshot_menu(*container));
  auto snapshot = std::make_shared<MenuSnapshot>(std::move(*shown));
  TOLM_CHECK(app.desktop.popup_menu(
      label, snapshot->items, position,
      [&app, snapshot](const std::string& id) { on_menu_pick(app, *snapshot, id); }));
  return base::Json(nullptr);
}

Result<std::shared_ptr<MenuNode>> default_item(App& app, const std::string& owner,
                                               std::string_view name) {
  // A name outside kPredefined would get empty text. The defaults built here all come from the
  // table.
  auto node = new_node(MenuKind::predefined, owner);
  node->predefined = std::string(name);
  node->text = predefined_text(name).value_or("");
  node->id = fmt::format("Predefined-{}", next_auto_id.fetch_add(1));
  TOLM_CHECK(publish(app, node));
  return node;
}

Result<std::shared_ptr<MenuNode>> default_submenu(App& app, const std::string& owner,
                                                  std::string text,
                                                  std::initializer_list<std::string_view> names) {
  auto node = new_node(MenuKind::submenu, owner);
  node->text = std::move(text);
  node->id = fmt::format("Submenu-{}", next_auto_id.fetch_add(1));
  std::vector<std::shared_ptr<MenuNode>> items;
  for (const auto name : names) {
    // Each item is published, and so gets its rid, before the submenu that will hold it.
    TOLM_TRY(item, default_item(app, owner, name));
    items.push_back(std::move(*item));
  }
  {
    std::lock_guard lock(menu_mutex());
    // The lock is needed because place writes the items' parent lists, which other walks read.
    place(node, 0, items);
  }
  TOLM_CHECK(publish(app, node));
  return node;
}

Answer create_default_body(App& app, const CommandCall& call) {
  // The default menu is two submenus of predefined items: the editing commands, then minimise and
  // maximise.
  auto menu = new_node(MenuKind::menu, call.label);
  menu->id = fmt::format("Menu-{}", next_auto_id.fetch_add(1));
  TOLM_TRY(edit,
           default_submenu(app, call.label, "Правка",
                           {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}));
  TOLM_TRY(window, default_submenu(app, call.label, "Окно", {"Minimize", "Maximize"}));
  {
    std::lock_guard lock(menu_mutex());
    place(menu, 0, {*edit, *window});
  }
  TOLM_CHECK(publish(app, menu));
  return base::Json{{"rid", menu->rid}, {"id", menu->id}};
}

Answer no_menu_bar_body(App& app, const CommandCall& call) {
  TOLM_TRY(container, container_arg(app, call));
  // The container is checked first, so a bad rid gets its own error; after that the call always
  // fails.
  return fail(std::string(kNoMenuBar));
}

// What only one other system's menu bar has: nothing to do here.
Answer other_system_body(App& app, const CommandCall& call) {
  // Succeeds with null once the container exists.
  TOLM_TRY(container, container_arg(app, call));
  return base::Json(nullptr);
}

// Under the menu lock; `left` counts down the entries the menu may still show.
Status add_specs(const std::vector<std::shared_ptr<MenuNode>>& nodes,
                 std::vector<platform::MenuItemSpec>& specs, MenuSnapshot& snapshot, int depth,
                 std::size_t& left) {
  // Top-level entries are depth 1 and each submenu adds one, so an entry at depth 33 is refused.
  if (depth > kMaxMenuDepth) return fail("Меню вложены глубже {} уровней", kMaxMenuDepth);
  for (const auto& node : nodes) {
    // `left` is shared across the recursion and counts entries at every level, not per submenu.
    if (left == 0) return fail("В меню больше {} пунктов", kMaxMenuEntries);
    --left;
    platform::MenuItemSpec spec;
    spec.id = node->native_id;
    spec.text = node->text;
    spec.enabled = node->enabled;
    switch (node->kind) {
      case MenuKind::menu:
      case MenuKind::submenu:
        spec.kind = platform::MenuItemKind::submenu;
        TOLM_CHECK(add_specs(node->items, spec.children, snapshot, depth + 1, left));
        break;
      case MenuKind::check:
        spec.kind = platform::MenuItemKind::check;
        spec.checked = node->checked;
        break;
      case MenuKind::predefined:
        // Only "Separator" becomes a separator. Other predefined items show as plain items whose
        // action on_menu_pick carries out.
        spec.kind = node->predefined == "Separator" ? platform::MenuItemKind::separator
                                                    : platform::MenuItemKind::item;
        break;
      case MenuKind::item:
      case MenuKind::icon:
        spec.kind = platform::MenuItemKind::item;
        break;
    }
    // Held weakly, so a snapshot does not keep removed or released nodes alive.
    snapshot.nodes[node->native_id] = node;
    specs.push_back(std::move(spec));
  }
  return {};
}

void run_predefined(App& app, const std::string& owner, const std::string& name) {
  // A pick whose window has gone does nothing, and the results of the window calls are discarded.
  auto window = app.desktop.window(owner);
  if (!window) return;
  if (name == "Minimize") {
    (void)window->minimize();
  } else if (name == "Maximize") {
    (void)window->toggle_maximize();
  } else {
    (void)window->execute_editing_command(name);
  }
}

}  // namespace

Result<std::shared_ptr<MenuNode>> menu_node_of(App& app, const std::string& label,
                                               std::uint32_t rid) {
  return page_resources(app).get<MenuNode>(label, rid);
}

Result<MenuSnapshot> snapshot_menu(const std::shared_ptr<MenuNode>& menu) {
  MenuSnapshot snapshot;
  // A fresh budget of kMaxMenuEntries for each snapshot.
  std::size_t left = kMaxMenuEntries;
  std::lock_guard lock(menu_mutex());
  TOLM_CHECK(add_specs(menu->items, snapshot.items, snapshot, 1, left));
  return snapshot;
}

void on_menu_pick(App& app, const MenuSnapshot& snapshot, const std::string& native_id) {
  const auto it = snapshot.nodes.find(native_id);
  // Unknown ids and nodes that no longer exist are ignored.
  if (it == snapshot.nodes.end()) return;
  const auto node = it->second.lock();
  if (!node) return;
  std::string owner;
  std::string id;
  std::string predefined;
  std::optional<std::uint64_t> handler;
  std::uint64_t document = 0;
  {
    std::lock_guard lock(menu_mutex());
    // The mark flips before the page hears of the pick. The event carries only the id, not the new
    // state.
    if (node->kind == MenuKind::check) node->checked = !node->checked;
    owner = node->owner;
    id = node->id;
    predefined = node->predefined;
    handler = node->handler;
    document = node->document;
  }
  // Predefined items never send an event, even when they carry a handler.
  if (!predefined.empty()) {
    run_predefined(app, owner, predefined);
  } else if (handler) {
    (void)push_to_page(app, owner, document, *handler, base::Json{{"id", id}});
  }
}

std::vector<Command> menu_module_commands() {
  // Every menu command runs inline, none as a task.
  return {
      {"plugin:menu|append", Runs::inline_, &append_body},
      {"plugin:menu|create_default", Runs::inline_, &create_default_body},
      {"plugin:menu|get", Runs::inline_, &get_body},
      {"plugin:menu|insert", Runs::inline_, &insert_body},
      {"plugin:menu|is_checked", Runs::inline_, &is_checked_body},
      {"plugin:menu|is_enabled", Runs::inline_, &is_enabled_body},
      {"plugin:menu|items", Runs::inline_, &items_body},
      {"plugin:menu|new", Runs::inline_, &new_body},
      {"plugin:menu|popup", Runs::inline_, &popup_body},
      {"plugin:menu|prepend", Runs::inline_, &prepend_body},
      {"plugin:menu|remove", Runs::inline_, &remove_body},
      {"plugin:menu|remove_at", Runs::inline_, &remove_at_body},
      {"plugin:menu|set_accelerator", Runs::inline_, &set_accelerator_body},
      {"plugin:menu|set_as_app_menu", Runs::inline_, &no_menu_bar_body},
      {"plugin:menu|set_as_help_menu_for_nsapp", Runs::inline_, &other_system_body},
      {"plugin:menu|set_as_window_menu", Runs::inline_, &no_menu_bar_body},
      {"plugin:menu|set_as_windows_menu_for_nsapp", Runs::inline_, &other_system_body},
      {"plugin:menu|set_checked", Runs::inline_, &set_checked_body},
      {"plugin:menu|set_enabled", Runs::inline_, &set_enabled_body},
      {"plugin:menu|set_icon", Runs::inline_, &set_icon_body},
      {"plugin:menu|set_text", Runs::inline_, &set_text_body},
      {"plugin:menu|text", Runs::inline_, &text_body},
  };
}

}  // namespace tolm::shell
