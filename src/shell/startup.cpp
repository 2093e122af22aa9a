#include "shell/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/store.hpp"
#include "base/text_escape.hpp"
#include "launcher/launcher_state.hpp"
#include "platform/self_process.hpp"
#include "platform/single_instance.hpp"
#include "shell/app.hpp"
#include "shell/bridge/command_bridge.hpp"
#include "shell/page_api/page_api.hpp"
#include "shell/site_origin.hpp"
#include "shell/site_version_state.hpp"
#include "shell/tray_presence.hpp"
#include "shell/web_scripts.hpp"
#include "shell/windows/external_links.hpp"
#include "shell/windows/windows.hpp"
#include "shell/wiring.hpp"

namespace tolm::shell {

namespace {

static_assert(appconfig::kAssetScheme == platform::kPackagedScheme);
static_assert(appconfig::kAssetHost == platform::kPackagedHost);

constexpr std::size_t kContextStackBytes = std::size_t{8} * 1024 * 1024;
constexpr std::string_view kPlaceholder = "__TOLM_TARGET_URL__";
constexpr std::string_view kTitle = "Tolm Project";
constexpr platform::Rgba kBackground{0x0b, 0x0d, 0x11, 0xff};

constexpr const char* kStoreName = "launcher.json";
constexpr const char* kClientsKey = "clients";
constexpr const char* kIdentityKey = "identity";
constexpr const char* kPendingGameDirKey = "pendingGameDir";
constexpr const char* kLegacyDoneKey = "legacyMigrationDone";

int stop(const std::string& message) {
  base::log_error(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// A step whose hook this build does not have yet.
void note_missing(std::string_view step) {
  base::log_info("setup: {} — не подключено", step);
}

struct ContextJob {
  Result<std::shared_ptr<const appconfig::AppContext>> result = fail("context not built");
};

void* build_context_thread_main(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  auto context = appconfig::build_app_context(appconfig::AssetSet::packaged());
  if (context) {
    job->result = std::make_shared<const appconfig::AppContext>(std::move(*context));
  } else {
    job->result = fail("application context panicked during creation: {}", context.error());
  }
  return nullptr;
}

platform::AssetProvider asset_provider(std::shared_ptr<const appconfig::AppContext> context) {
  return [context](std::string_view path) -> std::optional<platform::Asset> {
    auto body = context->assets.get(path);
    if (!body) return std::nullopt;
    return platform::Asset{std::string(appconfig::AssetSet::content_type(path)), std::move(*body)};
  };
}

}  // namespace

Result<std::shared_ptr<const appconfig::AppContext>> build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, &build_context_thread_main, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

std::string compose_init_script(std::string_view legacy_script, std::string_view page_script,
                                std::string_view site_url) {
  // The site URL goes into a double-quoted string of the page script: the
  // string literal of it, without its quotes.
  const std::string literal = base::script_literal(base::Json(std::string(site_url)));
  const std::string_view url = std::string_view(literal).substr(1, literal.size() - 2);
  std::string script(legacy_script);
  std::size_t from = 0;
  for (std::size_t at; (at = page_script.find(kPlaceholder, from)) != std::string_view::npos;) {
    script += page_script.substr(from, at - from);
    script += url;
    from = at + kPlaceholder.size();
  }
  script += page_script.substr(from);
  return script;
}

platform::WindowSpec main_window_spec(App& app, std::string init_script) {
  platform::WindowSpec spec;
  spec.label = std::string(kMainLabel);
  spec.url = app.site.url;
  spec.title = std::string(kTitle);
  spec.inner_size = {1280, 800};
  spec.min_inner_size = platform::Size{940, 600};
  spec.resizable = true;
  spec.minimizable = true;
  spec.visible = false;
  spec.background = kBackground;
  spec.init_script = std::move(init_script);
  spec.on_page_load = &on_main_page_load;
  spec.on_load_failed = [&app](const std::string& url, const std::string& reason) {
    on_main_load_failed(app, url, reason);
  };
  spec.on_new_window = [&app, origin = app.site.origin](const platform::PageRequest& request) {
    if (app.services.on_main_new_window) app.services.on_main_new_window(app, origin, request);
  };
  spec.top_level_scope = main_top_level_scope(app.site);
  spec.on_navigation = [&app](const platform::PageRequest& request) {
    return on_main_navigation(app, request);
  };
  return spec;
}

namespace {

// The splash's wait for the site, for tests that must see it run out, or
// never run out; nothing a player sets.
std::string splash_wait_setting() {
  const char* value = std::getenv("TOLM_TEST_SPLASH_WAIT_MS");
  const std::string_view text = value != nullptr ? value : "";
  constexpr std::size_t kLongest = 9;
  if (text.empty() || text.size() > kLongest ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return {};
  }
  return fmt::format("window.__TOLM_SPLASH_WAIT_MS__ = {};\n", text);
}

}  // namespace

platform::WindowSpec splash_window_spec(App& app, std::string init_script) {
  platform::WindowSpec spec;
  spec.label = std::string(kSplashLabel);
  spec.url = platform::packaged_page_url("/index.html");
  spec.title = std::string(kTitle);
  spec.inner_size = {1280, 800};
  spec.resizable = false;
  spec.minimizable = false;
  spec.visible = !app.tray_only;
  spec.background = kBackground;
  spec.init_script = splash_wait_setting() + std::move(init_script);
  spec.on_page_load = [&app](platform::PageLoad event, const std::string&) {
    on_splash_page_load(app, event);
  };
  return spec;
}

namespace {

// Runs a hook of this build, or names in the log the step it would do.
template <class Hook, class... Args>
void run_hook(const Hook& hook, std::string_view step, Args&&... args) {
  if (hook) {
    (void)hook(std::forward<Args>(args)...);
  } else {
    note_missing(step);
  }
}

// The launcher's records, its installation identity and the game folder the
// import of the previous launcher's data left, from the store.
void restore_launcher_state(App& app, base::Store& store) {
  const ShellServices& services = app.services;
  if (auto clients = store.get(kClientsKey)) {
    run_hook(services.load_persisted_clients, "client records", app, *clients);
  }
  if (auto identity = store.get(kIdentityKey)) {
    if (services.restore_identity_slot) {
      if (auto restored = services.restore_identity_slot(app, *identity); !restored) {
        base::log_error("не удалось восстановить ключ установки: {}", restored.error());
      }
    } else {
      note_missing("installation identity");
    }
  }
  if (auto pending = store.get(kPendingGameDirKey); pending && pending->is_string()) {
    if (services.set_pending_game_dir) {
      services.set_pending_game_dir(app, pending->get<std::string>());
    }
  }
}

// The one-time import of the previous launcher's data: the pages'
// local-storage script when it ran now. Without an import in this build the
// flag stays unset, so that the import runs once it is there.
std::string import_previous_launcher(App& app, base::Store& store) {
  const auto done = store.get(kLegacyDoneKey);
  if (done && done->is_boolean() && done->get<bool>()) return {};
  if (!app.services.import_legacy_launcher) {
    note_missing("legacy import");
    return {};
  }
  return app.services.import_legacy_launcher(app, store).value_or("");
}

// The site origin, read again.
Status resolve_site(App& app) {
  const std::string text = resolve_site_origin(app.context->config.site_origin);
  base::log_info("запуск оболочки, сайт: {}", text);
  TOLM_TRY(site, parse_site_origin(text));
  app.site = std::move(*site);
  return {};
}

struct ShellWindows {
  std::shared_ptr<platform::Window> main;
  std::shared_ptr<platform::Window> splash;
};

// Main, hidden with its page suspended, and the splash (hidden too when the
// start is for the tray only), both with the project's icon.
Result<ShellWindows> create_windows(App& app, const std::string& script) {
  apply_default_window_icon(app);
  TOLM_TRY(main, app.desktop.create_window(main_window_spec(app, script)));
  watch_webview_process(app, **main);
  (void)(*main)->hide_webview();
  hide_webview_controller(**main);

  TOLM_TRY(splash, app.desktop.create_window(splash_window_spec(app, script)));
  watch_webview_process(app, **splash);
  if (app.tray_only) {
    (void)(*splash)->hide_webview();
    suspend_webview(**splash);
  }
  return ShellWindows{std::move(*main), std::move(*splash)};
}

// Start at logon on the first run, the tray and the badge's tray.
Status set_up_tray(App& app) {
  const ShellServices& services = app.services;
  run_hook(services.init_autostart_first_run, "autostart", app);
  if (services.build_tray) {
    TOLM_CHECK(services.build_tray(app));
  } else {
    note_missing("tray");
  }
  if (services.store_badge_tray) services.store_badge_tray(app);
  return {};
}

// How long a start for the tray waits for a tray to show the icon: at logon
// the panel may come up after the program.
constexpr std::chrono::seconds kTrayIconWait{5};

// A start for the tray shows nothing only where a tray shows the icon; with
// none, main waits minimised on the taskbar, the one way back to the shell.
void show_main_unless_tray_icon(App& app) {
  (void)app.runtime.spawn([&app] {
    const bool waited =
        app.clock.sleep_for(kTrayIconWait, [&app] { return tray_icon_shown(app.states); });
    if (!waited) return;
    app.desktop.post([&app] {
      if (tray_icon_shown(app.states)) return;
      base::log_info("автозапуск: значок в трее не показан — окно свёрнуто на панель задач");
      show_main_minimized(app);
    });
  });
}

void handle_window_events(App& app, const ShellWindows& windows) {
  windows.main->on_event(
      [&app](platform::WindowEvent event) { return on_main_window_event(app, event); });
  windows.splash->on_event(
      [&app](platform::WindowEvent event) { return on_splash_window_event(app, event); });
}

void start_periodic_tasks(App& app) {
  run_hook(app.services.spawn_update_check_loop, "update check", app);
  run_hook(app.services.spawn_site_version_watch, "site version watch", app);
}

}  // namespace

Status setup_shell(App& app) {
  // The log first: nothing before it is logged.
  base::init_log(base::app_log_dir());
  if (app.context) {
    base::log_info("{} {}, pid {}", app.context->config.product_name,
                   app.context->config.version_text, ::getpid());
  }
  run_hook(app.services.init_presence, "presence", app);
  run_hook(app.services.register_notification_action, "notification actions", app);
  if (app.tray_only) base::log_info("запуск по автозагрузке: режим только трей");

  TOLM_TRY(store, base::Store::open(base::app_data_dir() / kStoreName));
  restore_launcher_state(app, **store);
  const std::string legacy_script = import_previous_launcher(app, **store);
  app.states.manage(*store);

  TOLM_CHECK(resolve_site(app));
  TOLM_TRY(windows,
           create_windows(
               app, compose_init_script(legacy_script, web_script(kPageScriptName), app.site.url)));
  TOLM_CHECK(set_up_tray(app));
  if (app.tray_only) show_main_unless_tray_icon(app);
  handle_window_events(app, *windows);
  // The two periodic tasks, last.
  start_periodic_tasks(app);
  return {};
}

int run(RunEnvironment env) {
  // Remembered before an update can replace the program file.
  (void)platform::current_program_path();
  platform::Desktop& desktop = *env.desktop;
  App app(desktop, *env.runtime, *env.clock);
  // Tasks that outlive the event loop (a watched game, a running check, the
  // periodic loops) still use the application: the process ends while it is
  // whole, never after it was taken apart.
  const auto stop_run = [&end = env.end_process](const std::string& message) {
    const int code = stop(message);
    if (end) end(code);
    return code;
  };
  app.args = env.args;
  app.tray_only = is_tray_only(env.args);
  app.desktop_parts = std::move(env.desktop_parts);
  app.services = std::move(env.services);
  app.commands = make_command_table();

  // The single instance first: a second start hands its arguments over and
  // ends here, before anything else.
  auto instance = platform::SingleInstance::acquire(
      env.instance_folder, env.args, env.cwd, [&app](platform::Handover handover) {
        app.desktop.post(
            [&app, handover = std::move(handover)] { on_single_instance(app, handover); });
      });
  if (!instance) return stop_run(fmt::format("{}: {}", kStartFailureText, instance.error()));
  if (!(*instance)->is_primary()) {
    if (env.end_process) env.end_process(0);
    return 0;
  }

  // The other framework services, in their order.
  for (auto* hook : {&app.services.register_notifications, &app.services.register_dialogs,
                     &app.services.register_autostart}) {
    if (*hook) {
      if (auto registered = (*hook)(app); !registered) {
        return stop_run(fmt::format("{}: {}", kStartFailureText, registered.error()));
      }
    }
  }

  // The context holds the built-in site origin, so it is built before the
  // states that need the origin.
  auto context = build_context_on_large_stack();
  if (!context) return stop_run(context.error());
  app.context = *context;

  app.states.manage(std::make_shared<ShellState>(!app.tray_only));
  if (app.services.manage_updater_state) app.services.manage_updater_state(app);
  app.states.manage(
      std::make_shared<SiteVersionState>(resolve_site_origin(app.context->config.site_origin)));
  app.states.manage(std::make_shared<launcher::LauncherState>());
  if (app.services.manage_unread_badge_state) app.services.manage_unread_badge_state(app);

  desktop.set_invoke_handler(
      [&app](platform::InvokeCall call) { handle_invoke(app, std::move(call)); });
  desktop.set_asset_provider(asset_provider(app.context));
  if (auto attached = attach_page_api(app); !attached) {
    return stop_run(fmt::format("{}: {}", kStartFailureText, attached.error()));
  }

  auto result = desktop.run([&app] { return setup_shell(app); });
  if (!result) return stop_run(fmt::format("{}: {}", kStartFailureText, result.error()));
  base::flush_repeated_warnings();
  // A log that ends without this line ended with a crash or a kill.
  const std::string exit_line =
      fmt::format("выход (код {}){}", *result, desktop.restart_requested() ? ", перезапуск" : "");
  if (desktop.restart_requested()) {
    base::log_info(exit_line);
    (*instance)->release();
    auto restarted = platform::restart_self(env.args);
    return stop_run(fmt::format("{}: {}", kStartFailureText, restarted.error()));
  }
  base::log_last_line(exit_line);
  if (env.end_process) env.end_process(*result);
  return *result;
}

}  // namespace tolm::shell
