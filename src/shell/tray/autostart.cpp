/*
 * Keeps the start-at-logon entry in an AutostartState inside app.states. register_autostart stores
 * it, and every other function finds it through entry_of. When the state is missing, a query reads
 * as off and a change fails with its own message. init_autostart_first_run switches the entry on
 * once, unless the store already records a decision, and then writes both keys. The two page
 * commands go through is_autostart_enabled and set_autostart, so a query and a change see the same
 * facility.
 */
#include "shell/tray/autostart.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "platform/self_process.hpp"
#include "shell/app.hpp"
#include "shell/site_origin.hpp"

namespace tolm::shell {

namespace {

// Null until register_autostart has stored the state, or when the stored entry pointer is empty.
platform::AutostartEntry* entry_of(App& app) {
  auto* state = app.states.find<AutostartState>();
  return state ? state->entry.get() : nullptr;
}

// A JSON boolean under `key`, if the store holds one.
std::optional<bool> stored_bool(const base::Store& store, std::string_view key) {
  auto value = store.get(std::string(key));
  if (value && value->is_boolean()) return value->get<bool>();
  return std::nullopt;
}

}  // namespace

bool is_autostart_enabled(App& app) {
  auto* entry = entry_of(app);
  if (!entry) return false;
  // An error from the facility counts as off, the same as having no entry.
  return entry->is_enabled().value_or(false);
}

Status set_autostart(App& app, bool enabled) {
  auto* entry = entry_of(app);
  if (enabled) {
    // With no entry the call still fails, and it gets the same "Не удалось включить" prefix as a
    // facility error.
    auto done = entry ? entry->enable() : fail("служба автозапуска не зарегистрирована");
    if (!done) return fail("Не удалось включить автозапуск: {}", done.error());
  } else {
    auto done = entry ? entry->disable() : fail("служба автозапуска не зарегистрирована");
    if (!done) return fail("Не удалось выключить автозапуск: {}", done.error());
  }
  return {};
}

void init_autostart_first_run(App& app, base::Store& store) {
  bool decided = false;
  // The first key wins whenever it holds a boolean. Example: initialized false and promptDone true
  // gives decided false, so the entry is switched on again. promptDone is read only when the first
  // key is absent or not a boolean.
  if (auto initialized = stored_bool(store, kAutostartInitializedKey)) {
    decided = *initialized;
  } else if (auto prompted = stored_bool(store, kAutostartPromptDoneKey)) {
    decided = *prompted;
  }
  if (decided) return;
  if (auto enabled = set_autostart(app, true)) {
    base::log_info("автозапуск: включён по умолчанию при первом запуске");
  } else {
    base::log_warn("автозапуск: {}", enabled.error());
  }
  // Also after a failure: the default is offered once.
  store.set(std::string(kAutostartInitializedKey), base::Json(true));
  store.set(std::string(kAutostartPromptDoneKey), base::Json(true));
  (void)store.save();
}

Answer app_get_autostart_command(App& app, const CallContext&, const NoArgs&) {
  return base::Json(is_autostart_enabled(app));
}

Answer app_set_autostart_command(App& app, const CallContext&, const SetAutostartArgs& args) {
  TOLM_CHECK(set_autostart(app, args.enabled));
  // What the facility reports now, not what was asked for.
  return base::Json(is_autostart_enabled(app));
}

std::shared_ptr<platform::AutostartEntry> default_autostart_entry() {
  auto found = platform::current_program_path();
  // Falls back to the bare executable name when the running program's path cannot be found.
  const std::filesystem::path program = found ? *found : "tolm-launcher";
  return platform::make_xdg_autostart_entry(platform::autostart_file_path(base::kAppIdentifier),
                                            "Tolm Project",
                                            {program.string(), std::string(kAutostartArg)});
}

Status register_autostart(App& app) {
  app.states.manage(std::make_shared<AutostartState>(AutostartState{default_autostart_entry()}));
  return {};
}

}  // namespace tolm::shell
