#pragma once
// Desktop notifications: shown with a title and a body, identified by a group
// and a tag within the program, activated by a click. Headless: the
// implementation over freedesktop notifications lives in
// shell/gtk, fakes in tests.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tolm::platform {

struct DesktopNotification {
  std::string group;
  std::string tag;
  std::string title;  // plain text
  std::string body;   // plain text, may be empty
  // Runs each time the user activates the notification; it may run on any
  // thread and should only hand work over.
  std::function<void()> on_activated;
  // Runs once when the notification is gone from the screen for any reason
  // other than remove() or clear_all() (expired, dismissed, clicked), on any
  // thread.
  std::function<void()> on_closed;
};

// What the facility knows of a notification it shows for someone else: its
// extra data, text keys to JSON values.
struct NotificationData {
  std::map<std::string, base::Json> extra;
};

class DesktopNotifications {
 public:
  virtual ~DesktopNotifications() = default;
  // The error is the system's text.
  virtual Status show(DesktopNotification notification) = 0;
  // Removes a shown notification of that group and tag; failures ignored.
  virtual void remove(const std::string& group, const std::string& tag) = 0;
  // Removes every notification of the program; failures ignored.
  virtual void clear_all() = 0;
  // The callback for activations of notifications without a handler of
  // their own.
  virtual Status set_action_callback(
      std::function<void(std::optional<NotificationData>)> callback) = 0;
};

}  // namespace tolm::platform
