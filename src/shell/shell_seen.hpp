#pragma once
// What other parts do when the user sees the shell again (the unread badge
// and the notifications go), without the windows knowing those parts. They
// attach at start-up, before the event loop runs; the window operations run
// them on the event-loop thread, in the order attached.
#include <functional>
#include <vector>

namespace tolm::shell {

struct App;

struct ShellSeenObservers {
  // The user brought the shell up (tray, notification, a second start).
  std::vector<std::function<void(App&)>> brought_up;
  // The user sees the shell: brought up, or main shown, focused or restored.
  std::vector<std::function<void(App&)>> seen;
};

}  // namespace tolm::shell
