/*
 * Backs the page notification commands on top of the desktop notification service. show reads the
 * options, takes an id under the PageNotifications mutex, records the entry as active and then
 * hands it to the desktop under kToastGroup with a per-id tag. The closed callback drops the
 * entry. A click posts work that raises the shell and fans an actionPerformed event out to
 * NotificationListeners. Channels and action types are only stored and listed back; cancel only
 * validates its ids; the pending and permission commands answer constants.
 */
#include "shell/page_api/notification_api.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/tray/notifications.hpp"
#include "shell/windows/windows.hpp"

namespace tolm::shell {

// The tag pairs with kToastGroup, so show and remove_active address the same desktop notification;
// for example, id 7 gives "page-7".
std::string page_notification_tag(std::int32_t id) {
  return fmt::format("page-{}", id);
}

namespace {

// Created on first use, so every command below shares one instance per App.
PageNotifications& notifications(App& app) {
  return app.states.obtain<PageNotifications>();
}

base::Json notification_json(const ActiveNotification& n) {
  return {{"id", n.id}, {"title", n.title}, {"body", n.body}, {"extra", n.extra}};
}

// Takes the state mutex itself, so callers must not already hold it.
void forget(App& app, std::int32_t id) {
  auto& state = notifications(app);
  std::lock_guard lock(state.mutex);
  state.active.erase(id);
}

// Runs from the posted task, not inside the desktop callback: it raises the shell first, then
// delivers to listeners in every window (no target). The delivery result is discarded.
void on_activated(App& app, const ActiveNotification& shown) {
  show_shell(app);
  (void)deliver_event(app, app.states.obtain<NotificationListeners>(), kActionEvent,
                      {{"actionId", "default"}, {"notification", notification_json(shown)}},
                      std::nullopt);
}

// Shows one notification of the options; its id.
Result<std::int32_t> show(App& app, const ArgReader& options) {
  // Only title is required; body defaults to "", extra to an empty object, and sound is used only
  // when non-empty.
  ActiveNotification shown;
  TOLM_TRY(title, options.text("title"));
  shown.title = std::move(*title);
  TOLM_TRY(body, options.optional_text("body"));
  shown.body = body->value_or("");
  TOLM_TRY(id, options.optional_i32("id"));
  TOLM_TRY(sound, options.optional_text("sound"));
  TOLM_TRY(extra, options.optional_json("extra"));
  shown.extra = extra->value_or(base::Json::object());

  auto* service = app.states.find<NotificationsState>();
  if (service == nullptr || !service->desktop)
    return fail("Служба уведомлений не зарегистрирована");
  {
    auto& state = notifications(app);
    std::lock_guard lock(state.mutex);
    // An absent id or an explicit 0 takes next_id, so 0 is never stored. A caller-given id that is
    // already active overwrites that entry and its desktop tag.
    shown.id = id->value_or(0);
    if (shown.id == 0) shown.id = state.next_id++;
  }
  platform::DesktopNotification notification;
  notification.group = std::string(kToastGroup);
  notification.tag = page_notification_tag(shown.id);
  notification.title = shown.title;
  notification.body = shown.body;
  // Captures a copy of shown, so the click still reports title, body and extra after the active
  // entry has been forgotten.
  notification.on_activated = [&app, shown] {
    app.desktop.post([&app, shown] { on_activated(app, shown); });
  };
  notification.on_closed = [&app, id = shown.id] { forget(app, id); };
  {
    auto& state = notifications(app);
    std::lock_guard lock(state.mutex);
    // Recorded before the desktop call and undone below if showing fails, so a failed show leaves
    // nothing in the active list.
    state.active[shown.id] = shown;
  }
  if (auto done = service->desktop->show(std::move(notification)); !done) {
    forget(app, shown.id);
    return fail("Уведомление не показано: {}", done.error());
  }
  // Played only after the desktop accepted the notification.
  if (*sound && !(*sound)->empty()) play_notification_sound(app, **sound);
  return shown.id;
}

Result<std::int32_t> show_options(App& app, const CommandCall& call) {
  TOLM_TRY(options, call.args.object("options"));
  return show(app, *options);
}

// notify and show differ only in the answer: null here, the assigned id in show_body.
Answer notify_body(App& app, const CommandCall& call) {
  TOLM_TRY(id, show_options(app, call));
  return base::Json(nullptr);
}

Answer show_body(App& app, const CommandCall& call) {
  TOLM_TRY(id, show_options(app, call));
  return base::Json(*id);
}

// Stops at the first entry that fails, answering that error; notifications shown before it stay
// shown.
Answer batch_body(App& app, const CommandCall& call) {
  TOLM_TRY(list, call.args.list("notifications"));
  for (const auto& entry : *list) {
    TOLM_CHECK(show(app, ArgReader(call.key, entry)));
  }
  return base::Json(nullptr);
}

// Each entry is an integer id or an object with an "id". For [3, {"id": 5}] it gives {3, 5}, and
// an absent list gives no ids. A non-integer, or a value outside int32, fails the whole list.
Result<std::vector<std::int32_t>> ids_arg(const CommandCall& call) {
  TOLM_TRY(list, call.args.optional_json("notifications"));
  std::vector<std::int32_t> ids;
  if (!*list) return ids;
  if (!(*list)->is_array()) return fail("Недопустимое значение notifications: ожидался массив id");
  for (const auto& entry : **list) {
    const base::Json& id = entry.is_object() && entry.contains("id") ? entry.at("id") : entry;
    if (!id.is_number_integer() || id.get<std::int64_t>() < INT32_MIN ||
        id.get<std::int64_t>() > INT32_MAX) {
      return fail("Недопустимое значение notifications: ожидался массив id");
    }
    ids.push_back(static_cast<std::int32_t>(id.get<std::int64_t>()));
  }
  return ids;
}

// Nothing is ever scheduled here, so cancelling finds nothing to cancel.
Answer cancel_body(App&, const CommandCall& call) {
  TOLM_TRY(ids, ids_arg(call));
  return base::Json(nullptr);
}

Answer get_pending_body(App&, const CommandCall&) {
  return base::Json::array();
}

// The map is ordered by id, so the list comes out in ascending id order.
Answer get_active_body(App& app, const CommandCall&) {
  auto& state = notifications(app);
  std::lock_guard lock(state.mutex);
  base::Json list = base::Json::array();
  for (const auto& [id, shown] : state.active) list.push_back(notification_json(shown));
  return list;
}

// Forgets each id even when no desktop service exists, and removes it from the desktop by the same
// group and tag that show used.
Answer remove_active_body(App& app, const CommandCall& call) {
  TOLM_TRY(ids, ids_arg(call));
  auto* service = app.states.find<NotificationsState>();
  for (const auto id : *ids) {
    forget(app, id);
    if (service != nullptr && service->desktop) {
      service->desktop->remove(std::string(kToastGroup), page_notification_tag(id));
    }
  }
  return base::Json(nullptr);
}

Answer granted_body(App&, const CommandCall&) {
  return base::Json(true);
}

// Shared by check_permissions, permission_state and request_permission, which all answer
// "granted".
Answer permission_text_body(App&, const CommandCall&) {
  return base::Json("granted");
}

Answer register_action_types_body(App& app, const CommandCall& call) {
  TOLM_TRY(types, call.args.list("types"));
  auto& state = notifications(app);
  std::lock_guard lock(state.mutex);
  // Replaces any earlier list wholesale.
  state.action_types = std::move(*types);
  return base::Json(nullptr);
}

Answer create_channel_body(App& app, const CommandCall& call) {
  TOLM_TRY(channel, call.args.object("channel"));
  TOLM_TRY(id, channel->text("id"));
  TOLM_TRY(name, channel->text("name"));
  TOLM_TRY(description, channel->optional_text("description"));
  // The description key is present only when given. A later channel with the same id replaces the
  // record, and list_channels returns them ordered by id.
  base::Json record = {{"id", *id}, {"name", *name}};
  if (*description) record["description"] = **description;
  auto& state = notifications(app);
  std::lock_guard lock(state.mutex);
  state.channels[*id] = std::move(record);
  return base::Json(nullptr);
}

Answer delete_channel_body(App& app, const CommandCall& call) {
  TOLM_TRY(id, call.args.text("id"));
  auto& state = notifications(app);
  std::lock_guard lock(state.mutex);
  state.channels.erase(*id);
  return base::Json(nullptr);
}

Answer list_channels_body(App& app, const CommandCall&) {
  auto& state = notifications(app);
  std::lock_guard lock(state.mutex);
  base::Json list = base::Json::array();
  for (const auto& [id, channel] : state.channels) list.push_back(channel);
  return list;
}

Answer register_listener_body(App& app, const CommandCall& call) {
  return listen_command(app.states.obtain<NotificationListeners>(), call);
}

Answer remove_listener_body(App& app, const CommandCall& call) {
  // The notification module names its listener id "id", where the event module uses "eventId".
  return unlisten_command(app.states.obtain<NotificationListeners>(), call, "id");
}

}  // namespace

// Every command runs inline_; nothing here is answered later.
std::vector<Command> notification_module_commands() {
  return {
      {"plugin:notification|batch", Runs::inline_, &batch_body},
      {"plugin:notification|cancel", Runs::inline_, &cancel_body},
      {"plugin:notification|check_permissions", Runs::inline_, &permission_text_body},
      {"plugin:notification|create_channel", Runs::inline_, &create_channel_body},
      {"plugin:notification|delete_channel", Runs::inline_, &delete_channel_body},
      {"plugin:notification|get_active", Runs::inline_, &get_active_body},
      {"plugin:notification|get_pending", Runs::inline_, &get_pending_body},
      {"plugin:notification|is_permission_granted", Runs::inline_, &granted_body},
      {"plugin:notification|list_channels", Runs::inline_, &list_channels_body},
      {"plugin:notification|notify", Runs::inline_, &notify_body},
      {"plugin:notification|permission_state", Runs::inline_, &permission_text_body},
      {"plugin:notification|register_action_types", Runs::inline_, &register_action_types_body},
      {"plugin:notification|register_listener", Runs::inline_, &register_listener_body},
      {"plugin:notification|remove_active", Runs::inline_, &remove_active_body},
      {"plugin:notification|remove_listener", Runs::inline_, &remove_listener_body},
      {"plugin:notification|request_permission", Runs::inline_, &permission_text_body},
      {"plugin:notification|show", Runs::inline_, &show_body},
  };
}

}  // namespace tolm::shell
