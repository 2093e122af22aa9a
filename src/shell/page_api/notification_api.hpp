#pragma once
// The notification module of the page API, over the same desktop
// notification service as the shell's own `notify`: notifications are shown
// at once (this desktop schedules none, so none is ever pending), the ones
// still on screen form the active list, permission is always granted, and a
// click brings the shell up and reaches the page's "actionPerformed"
// listeners. Channels and action types are kept for pages written for
// systems that have them; this desktop shows neither.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/page_api/page_events.hpp"

namespace tolm::shell {

inline constexpr std::string_view kActionEvent = "actionPerformed";

struct ActiveNotification {
  std::int32_t id = 0;
  std::string title;
  std::string body;
  base::Json extra;
};

struct PageNotifications {
  std::mutex mutex;
  std::map<std::int32_t, ActiveNotification> active;
  std::map<std::string, base::Json> channels;
  base::Json action_types = base::Json::array();
  std::int32_t next_id = 1;
};

struct NotificationListeners : ListenerRegistry {};

// The tag of a page's notification within the shell's notification group.
std::string page_notification_tag(std::int32_t id);

// The commands of the module, for the framework command table.
std::vector<Command> notification_module_commands();

}  // namespace tolm::shell
