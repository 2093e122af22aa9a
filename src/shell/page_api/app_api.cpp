/*
 * Bodies of the app module's commands, all run inline. Name, version and identifier come from the
 * loaded app configuration. The bundle type and page API version are constants, and multiple
 * windows are always reported as supported. The listener commands go to the shared AppListeners
 * registry.
 */
#include "shell/page_api/app_api.hpp"

#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

namespace {

// Takes a pointer to a string member of AppConfig, so one body serves name, version and
// identifier; without a loaded context all three fail with the same message.
Answer config_text(App& app, std::string appconfig::AppConfig::*member) {
  if (!app.context) return fail("конфигурация приложения не загружена");
  return base::Json(app.context->config.*member);
}

Answer name_body(App& app, const CommandCall&) {
  return config_text(app, &appconfig::AppConfig::product_name);
}

Answer version_body(App& app, const CommandCall&) {
  return config_text(app, &appconfig::AppConfig::version_text);
}

Answer identifier_body(App& app, const CommandCall&) {
  return config_text(app, &appconfig::AppConfig::identifier);
}

Answer bundle_type_body(App&, const CommandCall&) {
  return base::Json(kBundleType);
}

Answer framework_version_body(App&, const CommandCall&) {
  return base::Json(kPageApiVersion);
}

Answer supports_multiple_windows_body(App&, const CommandCall&) {
  return base::Json(true);
}

// obtain creates the registry on first use, so registering needs no earlier setup.
Answer register_listener_body(App& app, const CommandCall& call) {
  return listen_command(app.states.obtain<AppListeners>(), call);
}

Answer remove_listener_body(App& app, const CommandCall& call) {
  // Removal names its listener through the argument "id".
  return unlisten_command(app.states.obtain<AppListeners>(), call, "id");
}

}  // namespace

std::vector<Command> app_module_commands() {
  return {
      {"plugin:app|bundle_type", Runs::inline_, &bundle_type_body},
      {"plugin:app|framework_version", Runs::inline_, &framework_version_body},
      {"plugin:app|identifier", Runs::inline_, &identifier_body},
      {"plugin:app|name", Runs::inline_, &name_body},
      {"plugin:app|register_listener", Runs::inline_, &register_listener_body},
      {"plugin:app|remove_listener", Runs::inline_, &remove_listener_body},
      {"plugin:app|supports_multiple_windows", Runs::inline_, &supports_multiple_windows_body},
      {"plugin:app|version", Runs::inline_, &version_body},
  };
}

}  // namespace tolm::shell
