/*
 * Wires the page API into the desktop. The context's global scripts are looked up by name and
 * handed to the desktop, and a page observer is installed that clears per-window state whenever a
 * window's document changes. The file also sets the default window icon from the project's assets
 * and registers the dialogs state.
 */
#include "shell/page_api/page_api.hpp"

#include "base/log.hpp"
#include "platform/image_codec.hpp"
#include "shell/app.hpp"
#include "shell/page_api/app_api.hpp"
#include "shell/page_api/dialog_api.hpp"
#include "shell/page_api/notification_api.hpp"
#include "shell/page_api/page_events.hpp"
#include "shell/page_api/page_resources.hpp"
#include "shell/page_api/tray_api.hpp"
#include "shell/web_scripts.hpp"
#include "shell/windows/game_windows.hpp"

namespace tolm::shell {

// Each context script maps to "global_<name>.js". An empty text counts as absent and fails at the
// first such script, so the desktop never gets a partial list.
Result<std::vector<std::string>> global_page_scripts(const appconfig::AppContext& context) {
  std::vector<std::string> scripts;
  if (!context.config.global_page_api) return scripts;
  for (const auto& script : context.global_scripts) {
    const std::string name = "global_" + script.name + ".js";
    const std::string_view text = web_script(name);
    if (text.empty()) return fail("нет сценария страницы {}", name);
    scripts.emplace_back(text);
  }
  return scripts;
}

Status attach_page_api(App& app) {
  if (!app.context) return fail("конфигурация приложения не загружена");
  TOLM_TRY(scripts, global_page_scripts(*app.context));
  app.desktop.set_page_scripts(std::move(*scripts));
  // The observer captures app by reference, so the App must outlive the desktop's use of it.
  app.desktop.set_page_observer([&app](const std::string& label, platform::PageChange change) {
    on_page_change(app, label, change);
  });
  return {};
}

void on_page_change(App& app, const std::string& label, platform::PageChange) {
  // A document's ids and listeners mean nothing to the next one. The site's
  // trays live on, by their own ids; a game page's go with it, so that a
  // game cannot fill the tray across reloads.
  page_resources(app).drop_window(label);
  // Only labels with kGameLabelPrefix lose their trays; every other registry below is cleared for
  // any label.
  if (label.starts_with(kGameLabelPrefix)) drop_page_trays(app, label);
  app.states.obtain<EventListeners>().drop_window(label);
  app.states.obtain<AppListeners>().drop_window(label);
  app.states.obtain<NotificationListeners>().drop_window(label);
  app.states.obtain<PickedPaths>().drop_window(label);
}

void apply_default_window_icon(App& app) {
  const auto failed = [](const std::string& why) {
    base::log_warn("значок окна не загружен: {}", why);
  };
  // Each step returns at its first failure through failed, which only logs, so the icon is either
  // fully applied or left unchanged.
  if (!app.context) return failed("конфигурация приложения не загружена");
  const auto png = app.context->assets.get("/icon.png");
  if (!png) return failed("нет /icon.png");
  auto image = platform::decode_image(*png);
  if (!image) return failed(image.error());
  // Decoded at the asset's own size, then scaled to a square kWindowIconSize icon.
  auto icon = platform::scale_image(*image, kWindowIconSize, kWindowIconSize);
  if (!icon) return failed(icon.error());
  if (auto set = app.desktop.set_default_window_icon(*icon); !set) return failed(set.error());
}

Status register_dialogs(App& app) {
  // Hands the desktop's dialogs into a new DialogsState held by app.states.
  app.states.manage(std::make_shared<DialogsState>(DialogsState{app.desktop_parts.dialogs}));
  return {};
}

}  // namespace tolm::shell
