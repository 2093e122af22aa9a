/*
 * Runs the background update check and the page's three update commands over one shared
 * UpdaterState, which manage_updater_state puts into app.states and the commands and loop read
 * back from there. Each check pass and each install claims the state's busy flag through
 * BusyClaim, builds a fresh updater from the stored factory and asks it for a newer release. A
 * pass that finds a release records it as pending and dispatches a page event to main, unless that
 * exact version is snoozed. The pending version and the snooze each have their own mutex, and no
 * function here holds both at once.
 */
#include "shell/updates/updater.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/self_process.hpp"
#include "shell/app.hpp"
#include "shell/updates/update_feed.hpp"
#include "shell/window_labels.hpp"

namespace tolm::shell {

namespace {

// Builds the updater and checks; the error is the failure text of a pass.
Result<std::pair<std::unique_ptr<ProgramUpdater>, std::optional<ProgramRelease>>> build_and_check(
    UpdaterState& state) {
  // With no factory the pass fails with display text instead of calling an empty function; every
  // failure text is prefixed with its stage, init: or check:.
  if (!state.build_updater) return fail("init: программа обновления не настроена");
  auto updater = state.build_updater();
  if (!updater) return fail("init: {}", updater.error());
  auto release = (*updater)->check();
  if (!release) return fail("check: {}", release.error());
  return std::pair(std::move(*updater), std::move(*release));
}

}  // namespace

// A snooze covers only the exact version dismissed and only until its deadline. If 1.2.0 is
// dismissed at time t, it is still hidden at t+599 s and shown again at t+600 s, while a different
// version is never hidden.
bool is_update_snoozed(UpdaterState& state, const base::Clock& clock, std::string_view version) {
  std::lock_guard lock(state.snooze_mutex);
  return state.snooze && state.snooze->version == version && clock.now() < state.snooze->until;
}

void set_pending_update(UpdaterState& state, std::optional<std::string> version) {
  std::lock_guard lock(state.pending_mutex);
  state.pending = std::move(version);
}

std::string shell_update_script(std::string_view version) {
  // The version is dumped as JSON so that any quote in it stays inside a valid script string; the
  // doubled braces are fmt's escape for literal braces.
  return fmt::format(
      "window.dispatchEvent(new CustomEvent('tolm:shell-update',{{detail:{{version:{}}}}}));",
      base::dump_json(base::Json(std::string(version))));
}

void emit_shell_update(UpdaterState& state, const UpdateHost& host, const std::string& version) {
  // Pending is recorded before the script runs, so a page that misses the event can still read the
  // version through the get command.
  set_pending_update(state, version);
  if (host.eval_in_main) host.eval_in_main(shell_update_script(version));
}

void run_update_check_pass(UpdaterState& state, const UpdateHost& host) {
  // The failure is kept outside the inner scope so that its warning is logged only after BusyClaim
  // has released busy.
  std::optional<std::string> failure;
  {
    BusyClaim busy(state.busy);
    // Another pass or an install holds busy, so this pass ends without a log line and the next
    // attempt comes one interval later.
    if (!busy.claimed()) return;
    auto checked = build_and_check(state);
    if (!checked) {
      failure = std::move(checked.error());
    } else if (const auto& release = checked->second; !release) {
      // A check that finds nothing clears pending, so a release withdrawn from the feed is no
      // longer offered to the page.
      set_pending_update(state, std::nullopt);
      base::log_info("updater: актуально");
    } else if (is_update_snoozed(state, host.clock, release->version)) {
      base::log_info("updater: {} отложено (snooze)", release->version);
    } else {
      base::log_info("updater: найдено {} → уведомление UI", release->version);
      emit_shell_update(state, host, release->version);
    }
  }
  if (failure) base::log_warn("updater: {}", *failure);
}

void run_update_check_loop(UpdaterState& state, const UpdateHost& host,
                           const std::function<bool()>& stop) {
  // An empty stop function never stops the loop.
  const auto stopped = [&] { return stop && stop(); };
  // Either sleep_for returning false or stop turning true ends the loop, before the first pass
  // here and between passes below.
  if (!host.clock.sleep_for(kUpdateFirstCheckDelay, stop) || stopped()) return;
  for (;;) {
    run_update_check_pass(state, host);
    // The 60 s interval starts after a pass ends, so a slow check pushes every later pass back.
    if (!host.clock.sleep_for(kUpdateCheckInterval, stop) || stopped()) return;
  }
}

std::optional<std::string> get_pending_update(UpdaterState& state, const base::Clock& clock) {
  std::optional<std::string> pending;
  {
    std::lock_guard lock(state.pending_mutex);
    pending = state.pending;
  }
  // The copy is taken under the pending lock, and that lock is released before is_update_snoozed
  // takes the snooze lock.
  if (!pending || is_update_snoozed(state, clock, *pending)) return std::nullopt;
  return pending;
}

void dismiss_update(UpdaterState& state, const base::Clock& clock) {
  std::optional<std::string> taken;
  {
    std::lock_guard lock(state.pending_mutex);
    // Taking and clearing happen in one locked step, so of two dismisses only the first finds a
    // version and snoozes it.
    taken = std::exchange(state.pending, std::nullopt);
  }
  if (!taken) return;
  {
    std::lock_guard lock(state.snooze_mutex);
    // The new snooze replaces any earlier one, so at most one version is snoozed at a time.
    state.snooze = UpdateSnooze{*taken, clock.now() + kUpdateSnooze};
  }
  base::log_info("updater: {} скрыто пользователем (snooze)", *taken);
}

Status install_update(UpdaterState& state, const UpdateHost& host) {
  BusyClaim busy(state.busy);
  // A running check pass also holds busy, so an install fails at once with kUpdateBusyText instead
  // of waiting.
  if (!busy.claimed()) return fail(std::string(kUpdateBusyText));
  std::optional<std::string> expected;
  {
    std::lock_guard lock(state.pending_mutex);
    expected = state.pending;
  }
  // The install runs its own check instead of trusting pending; an init or check error is returned
  // to the caller as it stands.
  TOLM_TRY(checked, build_and_check(state));
  auto& [updater, release] = *checked;
  if (!release) {
    set_pending_update(state, std::nullopt);
    return fail(std::string(kUpdateGoneText));
  }
  // A mismatch is only logged: if pending is 1.2.0 and the feed now offers 1.3.0, then 1.3.0 is
  // installed.
  if (expected && *expected != release->version) {
    base::log_warn("updater: ожидалась {}, найдена {}", *expected, release->version);
  }
  base::log_info("updater: установка {} по запросу UI", release->version);
  // On failure pending is left unchanged, so the page can still offer the same version.
  if (auto installed = updater->download_and_install(*release); !installed) {
    return fail("install: {}", installed.error());
  }
  set_pending_update(state, std::nullopt);
  base::log_info("updater: установлено, перезапуск");
  // Busy is still held here and is released only when BusyClaim leaves scope, after restart has
  // been requested.
  if (host.restart) host.restart();
  return {};
}

UpdateHost update_host(App& app) {
  // The clock and both callbacks refer to app by reference, so a host must not outlive the App it
  // was built from.
  return UpdateHost{
      app.clock,
      [&app](const std::string& script) {
        if (auto main = app.desktop.window(kMainLabel)) (void)main->eval(script);
      },
      [&app] { app.desktop.restart(); },
  };
}

Answer shell_get_pending_update_command(App& app, const CallContext&, const NoArgs&) {
  auto pending = get_pending_update(app.states.get<UpdaterState>(), app.clock);
  return pending ? base::Json(*pending) : base::Json(nullptr);
}

Answer shell_dismiss_update_command(App& app, const CallContext&, const NoArgs&) {
  dismiss_update(app.states.get<UpdaterState>(), app.clock);
  return base::Json(nullptr);
}

Answer shell_install_update_command(App& app, const CallContext&, const NoArgs&) {
  TOLM_TRY(installed, install_update(app.states.get<UpdaterState>(), update_host(app)));
  return base::Json(nullptr);
}

void manage_updater_state(App& app) {
  app.states.manage(std::make_shared<UpdaterState>(release_feed_updater_factory(app.context)));
}

void spawn_update_check_loop(App& app) {
  // Resolve the program file now, while it is still the one this process runs.
  (void)platform::current_program_path();
  auto state = app.states.shared<UpdaterState>();
  // The task shares ownership of the state and holds its own copy of the host; with no stop
  // function, the loop ends only when sleep_for returns false.
  app.runtime.spawn([state, host = update_host(app)] { run_update_check_loop(*state, host); });
}

}  // namespace tolm::shell
