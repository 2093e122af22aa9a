#pragma once
// The steps of start-up that belong to other parts of the program (launcher
// state, identity, import of the previous launcher's data, notifications,
// tray, start at logon, updater, site build watcher, presence). Each is a
// hook; an empty hook is a step that is not there, skipped (and, once the log
// is open, named in it). This build's hooks are all filled in wiring.cpp.
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/store.hpp"
#include "platform/desktop.hpp"

namespace tolm::shell {

struct App;

struct ShellServices {
  // run: framework services after the single instance, in this order.
  std::function<Status(App&)> register_notifications;
  std::function<Status(App&)> register_dialogs;
  std::function<Status(App&)> register_autostart;
  // run: managed states of other parts, handed over in the order of the table
  // (UpdaterState after ShellState, UnreadBadgeState after LauncherState).
  std::function<void(App&)> manage_updater_state;
  std::function<void(App&)> manage_unread_badge_state;

  // setup_shell, in the order of its steps.
  std::function<void(App&)> init_presence;
  std::function<Status(App&)> register_notification_action;
  std::function<void(App&, const base::Json&)> load_persisted_clients;
  std::function<Status(App&, const base::Json&)> restore_identity_slot;
  std::function<void(App&, const std::string&)> set_pending_game_dir;
  // The one-time import of the previous launcher's data, with what it keeps
  // in the open store (not yet handed over): its game folder and the mark
  // that it has run. The pages' local-storage script when it ran in this start.
  std::function<std::optional<std::string>(App&, base::Store&)> import_legacy_launcher;
  std::function<void(App&)> init_autostart_first_run;
  std::function<Status(App&)> build_tray;
  std::function<void(App&)> store_badge_tray;
  std::function<void(App&)> spawn_update_check_loop;
  std::function<void(App&)> spawn_site_version_watch;

  // Handlers attached to main at creation: new-window requests, given the
  // site origin's serialization and the request.
  std::function<void(App&, const std::string& origin, const platform::PageRequest& request)>
      on_main_new_window;
};

}  // namespace tolm::shell
