#pragma once
// Whether a tray of the desktop shows the program's icon now: the way back to
// a hidden shell. The tray sets it as hosts come and go and as its own
// registration is answered; the windows and the start at logon read it.
#include <atomic>

#include "shell/managed_states.hpp"

namespace tolm::shell {

struct TrayPresence {
  std::atomic<bool> icon_shown{false};
};

// False until a tray has said it shows the icon.
inline bool tray_icon_shown(const ManagedStates& states) {
  const auto* presence = states.find<TrayPresence>();
  return presence != nullptr && presence->icon_shown.load();
}

}  // namespace tolm::shell
