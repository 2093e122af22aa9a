/*
 * Tray icons made by pages, kept in one shared PageTrays map by id under a single mutex, each
 * tagged with its owning window. new_body reads every option, reserves the id in the map, has the
 * desktop's tray factory build the platform icon, and only then gives the page a TrayHandle
 * resource; a failure after the reservation removes the entry again. Later calls go from the
 * resource id to the handle, to the tray id, to the map entry. Icon and menu callbacks hold only
 * weak pointers, so once remove_page_tray erases an entry its events are ignored. Closing a
 * handle, remove_by_id and drop_page_trays all end in remove_page_tray.
 */
#include "shell/page_api/tray_api.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/page_api/image_api.hpp"
#include "shell/page_api/page_events.hpp"
#include "shell/tray/tray_menu.hpp"

namespace tolm::shell {

namespace {

// The app's one PageTrays, taken from its state store; every function here locks its mutex before
// touching the map or a tray's fields.
PageTrays& trays(App& app) {
  return app.states.obtain<PageTrays>();
}

// The shared pointer is copied while the lock is held, so the caller can keep using the tray after
// unlocking; an unknown id gives null.
std::shared_ptr<PageTray> find_tray(App& app, const std::string& id) {
  auto& all = trays(app);
  std::lock_guard lock(all.mutex);
  const auto it = all.trays.find(id);
  return it == all.trays.end() ? nullptr : it->second;
}

// A window reaches only the trays its own pages made.
std::shared_ptr<PageTray> find_own_tray(App& app, const std::string& label, const std::string& id) {
  // A tray made by another window answers as missing, the same as an unknown id.
  auto tray = find_tray(app, id);
  return tray && tray->owner == label ? tray : nullptr;
}

std::string_view event_name(platform::TrayIconEventKind kind) {
  switch (kind) {
    case platform::TrayIconEventKind::click:
      return "Click";
    case platform::TrayIconEventKind::double_click:
      return "DoubleClick";
    case platform::TrayIconEventKind::enter:
      return "Enter";
    case platform::TrayIconEventKind::move:
      return "Move";
    case platform::TrayIconEventKind::leave:
      return "Leave";
  }
  // Reached only for a value outside the listed kinds.
  return "Click";
}

std::string_view button_name(platform::MouseButton button) {
  switch (button) {
    case platform::MouseButton::left:
      return "Left";
    case platform::MouseButton::right:
      return "Right";
    case platform::MouseButton::middle:
      return "Middle";
    case platform::MouseButton::other:
      break;
  }
  return "Other";
}

void on_icon_event(App& app, const std::weak_ptr<PageTray>& weak, platform::TrayIconEvent event) {
  const auto tray = weak.lock();
  // The lock fails once the tray has been removed; a tray made without a handler sends nothing.
  if (!tray || !tray->handler) return;
  base::Json message = {{"type", event_name(event.kind)}, {"id", tray->id}};
  // A click gives e.g. {"type":"Click","id":"tray-1","button":"Left"}; it is pushed to the
  // document recorded at creation, and a failed push is ignored.
  if (event.button) message["button"] = button_name(*event.button);
  (void)push_to_page(app, tray->owner, tray->document, *tray->handler, message);
}

void on_menu_event(App& app, const std::weak_ptr<PageTray>& weak, const std::string& id) {
  const auto tray = weak.lock();
  if (!tray) return;
  std::shared_ptr<MenuSnapshot> menu;
  {
    std::lock_guard lock(trays(app).mutex);
    // The snapshot is read under the lock because set_menu replaces it under the same lock; the
    // local copy keeps it alive while the pick is handled.
    menu = tray->menu;
  }
  if (menu) on_menu_pick(app, *menu, id);
}

// The tray a call names by `rid`.
Result<std::shared_ptr<PageTray>> tray_arg(App& app, const CommandCall& call) {
  TOLM_TRY(rid, call.args.u32("rid"));
  TOLM_TRY(handle, page_resources(app).get<TrayHandle>(call.label, *rid));
  // A handle stays valid after its tray is removed by id, so that case is caught here with
  // "удалён".
  auto tray = find_tray(app, (*handle)->id);
  if (!tray) return fail("Значок трея {} удалён", (*handle)->id);
  return tray;
}

Result<platform::Image> icon_arg(App& app, const CommandCall& call, const ArgReader& args) {
  TOLM_TRY(rid, args.optional_u32("icon"));
  // With no "icon" the shell's default tray image is used; otherwise it must be an image resource
  // of this window.
  if (!*rid) return tray_icon_image();
  return image_of(app, call.label, **rid);
}

Result<std::shared_ptr<MenuSnapshot>> menu_arg(App& app, const CommandCall& call,
                                               const ArgReader& args) {
  TOLM_TRY(rid, args.optional_u32("menu"));
  // With no "menu" an empty snapshot is made, so a tray's menu pointer is set whenever menu_arg
  // succeeds, which new_body relies on when it reads tray->menu->items.
  if (!*rid) return std::make_shared<MenuSnapshot>();
  TOLM_TRY(menu, menu_node_of(app, call.label, **rid));
  // Only menu and submenu nodes can serve as a tray menu; a menu item resource is refused.
  if ((*menu)->kind != MenuKind::menu && (*menu)->kind != MenuKind::submenu) {
    return fail("Ресурс {} не меню", **rid);
  }
  TOLM_TRY(snapshot, snapshot_menu(*menu));
  return std::make_shared<MenuSnapshot>(std::move(*snapshot));
}

Answer new_body(App& app, const CommandCall& call) {
  TOLM_TRY(options, call.args.optional_object("options"));
  const base::Json no_options = base::Json::object();
  const ArgReader none(call.key, no_options);
  // Absent options are read from an empty object, so every option then reads as absent and its
  // default applies.
  const ArgReader& o = *options ? **options : none;
  TOLM_TRY(id, o.optional_text("id"));
  TOLM_TRY(icon, icon_arg(app, call, o));
  TOLM_TRY(menu, menu_arg(app, call, o));
  TOLM_TRY(tooltip, o.optional_text("tooltip"));
  TOLM_TRY(title, o.optional_text("title"));
  TOLM_TRY(on_left, o.optional_boolean("showMenuOnLeftClick"));
  TOLM_TRY(handler, call.args.optional_channel_id("handler"));
  // Checked after every argument is read, so a bad argument is reported ahead of a missing tray
  // factory.
  if (!app.desktop_parts.tray_factory) return fail("Значки трея недоступны");

  auto tray = std::make_shared<PageTray>();
  tray->owner = call.label;
  tray->handler = *handler;
  tray->document = call.document;
  tray->menu = std::move(*menu);
  {
    auto& all = trays(app);
    std::lock_guard lock(all.mutex);
    // value_or's argument is always evaluated, so the counter advances on every call, even one
    // with its own id or one refused below.
    tray->id = id->value_or(fmt::format("tray-{}", all.next++));
    // Ids are unique across all windows, so this also refuses an id another window's page holds.
    if (all.trays.contains(tray->id)) return fail("Значок трея {} уже существует", tray->id);
    const auto held = std::ranges::count_if(
        all.trays, [&](const auto& entry) { return entry.second->owner == call.label; });
    // Counts this window's trays only: with kMaxPageTrays at 8, a ninth is refused.
    if (static_cast<std::size_t>(held) >= kMaxPageTrays) {
      return fail("Окно {} уже держит {} значков трея", call.label, kMaxPageTrays);
    }
    // Held now, so that a second call with the same id is refused.
    all.trays[tray->id] = tray;
  }
  platform::TraySpec spec;
  spec.icon = std::move(*icon);
  spec.tooltip = tooltip->value_or("");
  spec.menu = tray->menu->items;
  // The menu opens on a left click unless the page passes false.
  spec.menu_on_left_click = on_left->value_or(true);
  // The callbacks hold a weak pointer, so they never keep a removed tray alive.
  const std::weak_ptr<PageTray> weak = tray;
  spec.on_menu = [&app, weak](platform::Tray&, const std::string& picked) {
    on_menu_event(app, weak, picked);
  };
  spec.on_icon = [&app, weak](platform::TrayIconEvent event) { on_icon_event(app, weak, event); };
  // Called without the lock; until it returns, tray->tray is null and live_tray answers "ещё не
  // создан".
  auto made = app.desktop_parts.tray_factory(std::move(spec));
  if (!made) {
    // Undoes the id reservation so that the id can be used again.
    remove_page_tray(app, tray->id);
    return fail("Значок трея не создан: {}", made.error());
  }
  {
    std::lock_guard lock(trays(app).mutex);
    // Stored under the lock because live_tray reads the field under it.
    tray->tray = std::move(*made);
  }
  // A failure to set the title does not fail the call.
  if (*title) (void)tray->tray->set_title(**title);
  base::log_info("tray: значок {} создан окном {}", tray->id, call.label);
  // If the window's resource table is full, the icon just made is removed and the page gets that
  // error.
  auto rid = page_resources(app).add(call.label, std::make_shared<TrayHandle>(app, tray->id));
  if (!rid) {
    remove_page_tray(app, tray->id);
    return std::unexpected(rid.error());
  }
  return base::Json{{"rid", *rid}, {"id", tray->id}};
}

Answer get_by_id_body(App& app, const CommandCall& call) {
  TOLM_TRY(id, call.args.text("id"));
  // An unknown id or another window's tray gives null; otherwise the answer is a fresh resource
  // id, so repeated calls give several handles, and closing any one of them removes the tray.
  if (!find_own_tray(app, call.label, *id)) return base::Json(nullptr);
  TOLM_TRY(rid, page_resources(app).add(call.label, std::make_shared<TrayHandle>(app, *id)));
  return base::Json(*rid);
}

Answer remove_by_id_body(App& app, const CommandCall& call) {
  TOLM_TRY(id, call.args.text("id"));
  if (!find_own_tray(app, call.label, *id)) return base::Json(false);
  // After this, every handle to the id answers "удалён".
  return base::Json(remove_page_tray(app, *id));
}

Answer status_answer(const Status& status) {
  if (!status) return std::unexpected(status.error());
  return base::Json(nullptr);
}

// The tray object, once made (a tray being made answers as gone).
Result<std::shared_ptr<platform::Tray>> live_tray(App& app, const CommandCall& call) {
  TOLM_TRY(tray, tray_arg(app, call));
  std::lock_guard lock(trays(app).mutex);
  // A tray whose platform icon is still being made answers as not yet created.
  if (!(*tray)->tray) return fail("Значок трея {} ещё не создан", (*tray)->id);
  return (*tray)->tray;
}

Answer set_icon_body(App& app, const CommandCall& call) {
  TOLM_TRY(tray, live_tray(app, call));
  TOLM_TRY(icon, icon_arg(app, call, call.args));
  return status_answer((*tray)->set_icon(*icon));
}

Answer set_menu_body(App& app, const CommandCall& call) {
  // Both lookups read the same "rid"; page_tray is needed to replace the stored snapshot.
  TOLM_TRY(page_tray, tray_arg(app, call));
  TOLM_TRY(tray, live_tray(app, call));
  TOLM_TRY(menu, menu_arg(app, call, call.args));
  // The shown menu is changed first, and the snapshot is replaced only after that succeeds, so
  // picks keep matching the items on screen.
  TOLM_CHECK((*tray)->set_menu((*menu)->items));
  std::lock_guard lock(trays(app).mutex);
  (*page_tray)->menu = std::move(*menu);
  return base::Json(nullptr);
}

// A text or a switch of the tray, read from the argument `name`.
Answer set_text(App& app, const CommandCall& call, std::string_view name,
                Status (platform::Tray::*set)(std::string)) {
  TOLM_TRY(tray, live_tray(app, call));
  TOLM_TRY(text, call.args.optional_text(name));
  // An absent text is passed on as "".
  return status_answer(((**tray).*set)(text->value_or("")));
}

Answer set_switch(App& app, const CommandCall& call, std::string_view name,
                  Status (platform::Tray::*set)(bool)) {
  TOLM_TRY(tray, live_tray(app, call));
  // Unlike the texts, the switch is required.
  TOLM_TRY(value, call.args.boolean(name));
  return status_answer(((**tray).*set)(*value));
}

Answer set_tooltip_body(App& app, const CommandCall& call) {
  return set_text(app, call, "tooltip", &platform::Tray::set_tooltip);
}

Answer set_title_body(App& app, const CommandCall& call) {
  return set_text(app, call, "title", &platform::Tray::set_title);
}

Answer set_visible_body(App& app, const CommandCall& call) {
  return set_switch(app, call, "visible", &platform::Tray::set_visible);
}

Answer set_menu_on_left_body(App& app, const CommandCall& call) {
  return set_switch(app, call, "onLeft", &platform::Tray::set_menu_on_left_click);
}

// The icon here is drawn as given: a template icon means nothing to this
// desktop, nor does a folder for icon files (the icon is handed over as
// pixels).
Answer set_template_body(App& app, const CommandCall& call) {
  // The call still fails for a tray that is not live or a flag that is not a boolean; otherwise it
  // answers null.
  TOLM_TRY(tray, live_tray(app, call));
  TOLM_TRY(as_template, call.args.boolean("asTemplate"));
  return base::Json(nullptr);
}

Answer set_icon_with_template_body(App& app, const CommandCall& call) {
  // The flag is read only so that a bad value fails; the icon is then set exactly as set_icon sets
  // it.
  TOLM_TRY(as_template, call.args.boolean("asTemplate"));
  return set_icon_body(app, call);
}

Answer set_temp_dir_body(App& app, const CommandCall& call) {
  TOLM_TRY(path, call.args.optional_path("path"));
  // Answers null once the path argument and the tray are both valid.
  TOLM_TRY(tray, live_tray(app, call));
  return base::Json(nullptr);
}

}  // namespace

void TrayHandle::on_close() {
  // Removes the tray by id even when other handles to it are still open.
  remove_page_tray(app_, id);
}

bool remove_page_tray(App& app, const std::string& id) {
  std::shared_ptr<PageTray> removed;
  {
    auto& all = trays(app);
    std::lock_guard lock(all.mutex);
    const auto it = all.trays.find(id);
    // Removing an unknown id is not an error; the caller gets false.
    if (it == all.trays.end()) return false;
    removed = std::move(it->second);
    all.trays.erase(it);
  }
  // The icon goes with the last reference, outside the lock.
  if (removed->tray) base::log_info("tray: значок {} удалён", id);
  return true;
}

void drop_page_trays(App& app, const std::string& label) {
  // Ids are gathered under the lock and removed afterwards, because remove_page_tray takes the
  // same non-recursive mutex.
  std::vector<std::string> ids;
  {
    auto& all = trays(app);
    std::lock_guard lock(all.mutex);
    for (const auto& [id, tray] : all.trays) {
      if (tray->owner == label) ids.push_back(id);
    }
  }
  for (const auto& id : ids) remove_page_tray(app, id);
}

// Every tray command runs inline.
std::vector<Command> tray_module_commands() {
  return {
      {"plugin:tray|get_by_id", Runs::inline_, &get_by_id_body},
      {"plugin:tray|new", Runs::inline_, &new_body},
      {"plugin:tray|remove_by_id", Runs::inline_, &remove_by_id_body},
      {"plugin:tray|set_icon", Runs::inline_, &set_icon_body},
      {"plugin:tray|set_icon_as_template", Runs::inline_, &set_template_body},
      {"plugin:tray|set_icon_with_as_template", Runs::inline_, &set_icon_with_template_body},
      {"plugin:tray|set_menu", Runs::inline_, &set_menu_body},
      {"plugin:tray|set_show_menu_on_left_click", Runs::inline_, &set_menu_on_left_body},
      {"plugin:tray|set_temp_dir_path", Runs::inline_, &set_temp_dir_body},
      {"plugin:tray|set_title", Runs::inline_, &set_title_body},
      {"plugin:tray|set_tooltip", Runs::inline_, &set_tooltip_body},
      {"plugin:tray|set_visible", Runs::inline_, &set_visible_body},
  };
}

}  // namespace tolm::shell
