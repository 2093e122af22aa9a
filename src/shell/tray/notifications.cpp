/*
 * Shows the site's notifications and routes a click back to the page. notify_command picks a tag
 * from the page's id or a counter. show_toast then puts the texts into the notification document
 * and reads them back, and shows the result under the tag, replacing any earlier one with that
 * tag. An activation on any thread is posted to the event loop, where the shell is shown and the
 * payload is dispatched into the main window. All of this shares the NotificationsState from
 * register_notifications, which has to run before register_notification_action.
 */
#include "shell/tray/notifications.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text_escape.hpp"
#include "base/utf8.hpp"
#include "platform/self_process.hpp"
#include "shell/app.hpp"
#include "shell/tray/unread_badge.hpp"
#include "shell/windows/windows.hpp"

namespace tolm::shell {

namespace {

NotificationsState* notifications_of(App& app) {
  return app.states.find<NotificationsState>();
}

}  // namespace

std::string notification_open_script(const base::Json& payload) {
  // Keys of every object in ascending byte order.
  const nlohmann::json sorted = payload;
  return "window.dispatchEvent(new CustomEvent('tolm:notification-open',{detail:" +
         sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}));";
}

Answer notify_command(App& app, const CallContext&, const NotifyArgs& args) {
  auto* state = notifications_of(app);
  std::int32_t id = args.id.value_or(0);
  // A missing id or an id of 0 takes the counter. Example: two calls without ids get "tolm-1" and
  // "tolm-2". An explicit 5 gives "tolm-5", and a second call with 5 replaces the first
  // notification.
  if (id == 0 && state) id = state->next_toast_id.fetch_add(1);
  const std::string tag = fmt::format("tolm-{}", id);
  std::optional<base::Json> payload;
  // A JSON null payload counts as none, so clicking it only shows the shell.
  if (args.payload && !args.payload->is_null()) payload = *args.payload;

  if (auto shown = show_toast(app, args.title, args.body, tag, std::move(payload)); !shown) {
    base::log_warn("notify toast: {}", shown.error());
    return std::unexpected(shown.error());
  }
  if (!is_shell_foreground(app)) {
    // exchange returns the previous flag, so the badge is applied only when it goes from not set
    // to set.
    if (!unread_badge_state(app).unread.exchange(true)) apply_unread_badge(app, true);
  }
  if (args.sound && !args.sound->empty()) play_notification_sound(app, *args.sound);
  return base::Json(nullptr);
}

Status show_toast(App& app, std::string_view title, const std::optional<std::string>& body,
                  const std::string& tag, std::optional<base::Json> payload) {
  // The texts are shown as parsed back from the document. A character XML cannot carry fails here,
  // before anything is shown.
  const std::string document = toast_document(title, body.value_or(""));
  TOLM_TRY(text, load_toast_document(document));

  platform::DesktopNotification notification;
  notification.group = std::string(kToastGroup);
  notification.tag = tag;
  notification.title = std::move(text->title);
  notification.body = std::move(text->body);
  // The handler keeps its own copy, so that every activation finds it.
  notification.on_activated = [&app, payload = std::move(payload)] {
    on_toast_activated(app, payload);
  };

  // Removing the old notification with this tag first means a reused id replaces it rather than
  // stacking.
  remove_toast(app, tag);
  auto* state = notifications_of(app);
  if (!state || !state->desktop)
    return fail("toast notifier: служба уведомлений не зарегистрирована");
  if (auto shown = state->desktop->show(std::move(notification)); !shown) {
    return fail("toast show: {}", shown.error());
  }
  return {};
}

void remove_toast(App& app, const std::string& tag) {
  if (auto* state = notifications_of(app); state && state->desktop) {
    state->desktop->remove(std::string(kToastGroup), tag);
  }
}

void on_toast_activated(App& app, std::optional<base::Json> payload) {
  // Activation may arrive on any thread, so the window work is posted to the event loop; the
  // payload moves into the task.
  app.desktop.post(
      [&app, payload = std::move(payload)] { open_notification_on_main_thread(app, payload); });
}

void on_notification_action(App& app, std::optional<platform::NotificationData> data) {
  std::optional<base::Json> payload;
  // No data, or no "payload" key in it, leaves the payload empty.
  if (data) {
    if (auto it = data->extra.find("payload"); it != data->extra.end()) payload = it->second;
  }
  on_toast_activated(app, std::move(payload));
}

void open_notification_on_main_thread(App& app, const std::optional<base::Json>& payload) {
  show_shell(app);
  if (payload) emit_notification_open(app, *payload);
}

void emit_notification_open(App& app, const base::Json& payload) {
  const std::string script = notification_open_script(payload);
  auto main = app.desktop.window(kMainLabel);
  // With no main window the event is dropped; the result of eval is ignored.
  if (!main) return;
  (void)main->eval(script);
}

void play_notification_sound(App& app, std::string_view name) {
  // Names outside the seven known sounds are ignored without a log.
  if (std::find(kSoundNames.begin(), kSoundNames.end(), name) == kSoundNames.end()) return;
  auto* state = notifications_of(app);
  const std::string file = fmt::format("{}.wav", name);
  std::optional<std::filesystem::path> chosen;
  if (state) {
    for (const char* folder : {"sounds", "resources/sounds"}) {
      const auto candidate = state->resource_dir / folder / file;
      std::error_code error;
      // The error_code overload makes a missing or unreadable path count as not found instead of
      // throwing.
      if (std::filesystem::is_regular_file(candidate, error)) {
        chosen = candidate;
        break;
      }
    }
  }
  if (!chosen) {
    base::log_warn("notify sound: файл не найден ({})", name);
    return;
  }
  // state cannot be null here, because chosen is set only inside the state check.
  if (!state->sound) {
    base::log_warn("notify sound: libcanberra недоступна ({})", chosen->string());
    return;
  }
  // Stopping first makes a new sound cut off one still playing.
  state->sound->stop();
  if (auto played = state->sound->play(*chosen); !played) {
    base::log_warn("notify sound: libcanberra: {} ({})", played.error(), chosen->string());
  }
}

Status register_notifications(App& app) {
  auto state = std::make_shared<NotificationsState>();
  state->desktop = app.desktop_parts.notifications;
  state->sound = app.desktop_parts.sound;
  state->resource_dir = platform::program_dir();
  app.states.manage(std::move(state));
  return {};
}

Status register_notification_action(App& app) {
  auto* state = notifications_of(app);
  if (!state || !state->desktop) return fail("служба уведомлений не зарегистрирована");
  // The callback holds app by reference, so the app must outlive the notification facility.
  return state->desktop->set_action_callback(
      [&app](std::optional<platform::NotificationData> data) {
        on_notification_action(app, std::move(data));
      });
}

}  // namespace tolm::shell
