/*
 * Builds the start-up hooks for production. A few are filled here as lambdas that forward to the
 * launcher state among the app's managed states, and the rest are filled by each part's install or
 * add function called in turn. The legacy import runs the launcher's import step and turns what it
 * imported into a local-storage script for the pages, using the site origin resolved the same way
 * as in start-up.
 */
#include "shell/services.hpp"

#include <memory>
#include <span>
#include <string_view>

#include "base/json.hpp"
#include "launcher/identity.hpp"
#include "launcher/launcher_state.hpp"
#include "launcher/legacy_import.hpp"
#include "launcher/persisted_clients.hpp"
#include "shell/app.hpp"
#include "shell/clients/launcher_commands.hpp"
#include "shell/clients/presence.hpp"
#include "shell/page_api/page_api.hpp"
#include "shell/site_origin.hpp"
#include "shell/tray/autostart.hpp"
#include "shell/tray/notifications.hpp"
#include "shell/tray/tray_menu.hpp"
#include "shell/tray/unread_badge.hpp"
#include "shell/updates/site_version.hpp"
#include "shell/updates/updater.hpp"
#include "shell/windows/external_links.hpp"

namespace tolm::shell {
namespace {

launcher::LauncherState& launcher_state(App& app) {
  // Every hook here reads the LauncherState, which run() adds to the managed states before
  // setup_shell calls them.
  return app.states.get<launcher::LauncherState>();
}

// The blob's bytes are viewed as unsigned chars without copying; a failed unprotect becomes this
// call's failure.
Result<std::string> unprotect_token(std::string_view blob) {
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(blob.data()),
                                             blob.size());
  TOLM_TRY(plain, launcher::dpapi_unprotect(user_protector(), bytes));
  return std::string(plain->view());
}

// Start-up runs the tested step as it is; only the pages' script is made here.
std::optional<std::string> import_legacy(App& app, base::Store& store) {
  const auto imported = launcher::run_legacy_import_step(
      store, launcher_state(app), launcher::default_legacy_import_options(&unprotect_token));
  // nullopt means nothing was imported in this start, and the caller then uses an empty script.
  if (!imported) return std::nullopt;
  // The origin is resolved the way start-up resolves it right after this step.
  std::string script;
  // With no context or an origin that does not parse, a finished import still returns an empty
  // script, not nullopt.
  if (app.context) {
    if (auto site = parse_site_origin(resolve_site_origin(app.context->config.site_origin))) {
      script = launcher::legacy_migration_script(*imported, site->origin);
    }
  }
  return script;
}

}  // namespace

ShellServices default_shell_services() {
  ShellServices services;
  services.load_persisted_clients = [](App& app, const base::Json& value) {
    launcher::load_persisted_clients(launcher_state(app), value);
  };
  services.set_pending_game_dir = [](App& app, const std::string& dir) {
    launcher::set_pending_game_dir(launcher_state(app), dir);
  };
  services.restore_identity_slot = [](App& app, const base::Json& value) {
    return launcher::restore_identity_slot(launcher_state(app), value, user_protector());
  };
  // Both are plain functions; the install and add calls that follow fill the remaining hooks.
  services.import_legacy_launcher = &import_legacy;
  services.on_main_new_window = &on_main_new_window;
  install_notifications(services);
  install_autostart(services);
  install_unread_badge(services);
  install_tray(services);
  install_presence(services);
  add_updater_services(services);
  add_site_version_services(services);
  install_page_api_services(services);
  return services;
}

}  // namespace tolm::shell
