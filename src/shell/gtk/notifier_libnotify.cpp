/*
 * Shows desktop notifications through libnotify and keeps each one, keyed by group and tag, until
 * the server closes it, it is removed, or a new one with the same key replaces it. show
 * initializes the library on first use and escapes the body when the server takes markup. It
 * attaches the caller's activation callback as the default action and connects a closed handler.
 * That handler drops the entry and runs the caller's on_closed outside the lock. A mutex guards
 * the map, which show, remove, clear_all, the destructor and the closed handler all touch.
 */
#include "shell/gtk/notifier_libnotify.hpp"

#include <libnotify/notify.h>

#include <map>
#include <mutex>
#include <vector>

#include "base/text_escape.hpp"
#include "base/utf8.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/session_bus.hpp"

namespace tolm::platform {

namespace {

// "default" is the action key that notification servers fire when the notification itself is
// clicked.
constexpr const char* kDefaultAction = "default";
constexpr const char* kActionLabel = "Открыть";

// Frees `error` after taking its message.
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "неизвестная ошибка";
  if (error) g_error_free(error);
  return text;
}

class LibnotifyNotifications final : public DesktopNotifications {
 public:
  explicit LibnotifyNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

  // Forgets rather than closes: notifications stay on screen, but their closed handlers, which
  // point at this object, are disconnected.
  ~LibnotifyNotifications() override {
    std::lock_guard lock(mutex_);
    for (auto& [key, shown] : shown_) forget(shown);
    shown_.clear();
  }

  Status show(DesktopNotification notification) override {
    // The library asks the bus on the caller's thread, the event loop's.
    if (session_bus_given_up() || (!notify_is_initted() && !notify_init(app_name_.c_str()))) {
      return fail("служба уведомлений недоступна");
    }
    if (!base::is_valid_utf8(notification.title) || !base::is_valid_utf8(notification.body)) {
      return fail("текст не в UTF-8");
    }
    // Servers that take markup in bodies would read "&", "<" and ">";
    // escaping them keeps the text literal.
    const std::string body =
        body_markup() ? base::escape_markup_text(notification.body) : notification.body;
    // An empty body is passed as null, so the server shows only the title.
    GObjectPtr<NotifyNotification> owned(notify_notification_new(
        notification.title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr));
    if (!owned) return fail("уведомление не создано");
    NotifyNotification* raw = owned.get();
    notify_notification_set_app_name(raw, app_name_.c_str());

    // The activation lives on the heap. libnotify owns it through the action and calls
    // free_activation to delete it.
    auto* activation = new_activation(std::move(notification.on_activated));
    notify_notification_add_action(raw, kDefaultAction, kActionLabel, &on_action, activation,
                                   &free_activation);
    const std::string key = key_of(notification.group, notification.tag);
    // The closed handler receives `this`, which is why forget disconnects it before the entry or
    // this object goes away.
    const gulong closed = g_signal_connect(raw, "closed", G_CALLBACK(&on_closed), this);

    GError* error = nullptr;
    if (!notify_notification_show(raw, &error)) {
      // On failure the handler is disconnected, and `owned` drops the notification when the
      // function returns.
      g_signal_handler_disconnect(raw, closed);
      return fail(error_text(error));
    }
    // The lock is taken only after the bus call, so showing never happens while the lock is held.
    std::lock_guard lock(mutex_);
    // An earlier notification with the same key is closed on the server before the new one takes
    // its place. For example, group "chat" with tag "7" maps to key "chat\n7" both times.
    if (auto it = shown_.find(key); it != shown_.end()) {
      close(it->second);
      shown_.erase(it);
    }
    shown_[key] = Shown{std::move(owned), closed, std::move(notification.on_closed)};
    return {};
  }

  void remove(const std::string& group, const std::string& tag) override {
    std::lock_guard lock(mutex_);
    auto it = shown_.find(key_of(group, tag));
    if (it == shown_.end()) return;
    close(it->second);
    shown_.erase(it);
  }

  void clear_all() override {
    std::lock_guard lock(mutex_);
    for (auto& [key, shown] : shown_) close(shown);
    shown_.clear();
  }

  Status set_action_callback(
      std::function<void(std::optional<NotificationData>)> callback) override {
    std::lock_guard lock(mutex_);
    action_callback_ = std::move(callback);
    return {};
  }

 private:
  struct Shown {
    GObjectPtr<NotifyNotification> notification;
    gulong closed_handler = 0;
    std::function<void()> on_closed;
  };

  using Activation = std::function<void()>;

  static Activation* new_activation(Activation activation) {
    return std::make_unique<Activation>(std::move(activation)).release();
  }
  static void free_activation(gpointer data) {
    std::unique_ptr<Activation> owned(static_cast<Activation*>(data));
  }

  // The newline separates the two parts, so group "a" with tag "bc" and group "ab" with tag "c"
  // give different keys: "a\nbc" and "ab\nc".
  static std::string key_of(const std::string& group, const std::string& tag) {
    return group + '\n' + tag;
  }

  // Runs the stored callback on a click; an empty std::function is skipped.
  static void on_action(NotifyNotification*, char*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    if (activation && *activation) (*activation)();
  }

  // The server closed it (expired, dismissed, clicked): forget it.
  static void on_closed(NotifyNotification* notification, gpointer data) {
    auto* self = static_cast<LibnotifyNotifications*>(data);
    std::function<void()> callback;
    {
      std::lock_guard lock(self->mutex_);
      // The handler receives only the notification, so the entry is found by comparing pointers.
      for (auto it = self->shown_.begin(); it != self->shown_.end(); ++it) {
        if (it->second.notification.get() == notification) {
          callback = std::move(it->second.on_closed);
          self->forget(it->second);
          self->shown_.erase(it);
          break;
        }
      }
    }
    // Outside the lock: the callback may show or remove notifications.
    if (callback) callback();
  }

  // Disconnects the closed handler and drops this object's reference without asking the server to
  // close the notification.
  void forget(Shown& shown) {
    g_signal_handler_disconnect(shown.notification.get(), shown.closed_handler);
    shown.notification.reset();
  }

  // Asks the server to close the notification and ignores any failure, then forgets it.
  void close(Shown& shown) {
    GError* error = nullptr;
    if (!notify_notification_close(shown.notification.get(), &error)) g_clear_error(&error);
    forget(shown);
  }

  // Asks the server for its capabilities only on the first call and caches whether "body-markup"
  // is among them.
  bool body_markup() {
    std::call_once(caps_once_, [this] {
      GList* caps = notify_get_server_caps();
      for (GList* at = caps; at; at = at->next) {
        if (g_strcmp0(static_cast<const char*>(at->data), "body-markup") == 0) markup_ = true;
      }
      g_list_free_full(caps, g_free);
    });
    return markup_;
  }

  std::string app_name_;
  std::mutex mutex_;
  std::map<std::string, Shown> shown_;
  std::function<void(std::optional<NotificationData>)> action_callback_;
  std::once_flag caps_once_;
  bool markup_ = false;
};

}  // namespace

std::shared_ptr<DesktopNotifications> make_libnotify_notifications(std::string app_name) {
  return std::make_shared<LibnotifyNotifications>(std::move(app_name));
}

}  // namespace tolm::platform
