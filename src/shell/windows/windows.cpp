#include "shell/windows/windows.hpp"

#include <chrono>
#include <functional>
#include <vector>

#include "base/log.hpp"
#include "base/url.hpp"
#include "shell/app.hpp"
#include "shell/site_version_state.hpp"
#include "shell/tray_presence.hpp"

namespace tolm::shell {

namespace {

using platform::Window;
using platform::WindowEvent;

std::shared_ptr<Window> find_window(App& app, std::string_view label) {
  return app.desktop.window(label);
}

// A failed query counts as false.
bool visible(Window& window) {
  return window.is_visible().value_or(false);
}
bool minimized(Window& window) {
  return window.is_minimized().value_or(false);
}

void run_observers(App& app, const std::vector<std::function<void(App&)>>& observers) {
  for (const auto& observer : observers) observer(app);
}

void tell_shell_seen(App& app) {
  run_observers(app, app.shell_seen.seen);
}

// Resume, show the web view, unminimize, show, focus; each failure ignored.
void bring_forward(Window& window) {
  resume_webview(window);
  (void)window.show_webview();
  (void)window.unminimize();
  (void)window.show();
  (void)window.focus();
}

const char* text_of(bool value) {
  return value ? "true" : "false";
}

// How long the splash may wait for main's first frame before it gives way.
constexpr std::chrono::seconds kFirstFrameLimit{10};

// A main that is not on screen comes up under the splash, which stays in
// front until main's page has drawn: shown at once, main would be an empty
// dark window for as long as its page takes to draw its first frame.
void bring_up_under_splash(App& app) {
  auto main = find_window(app, kMainLabel);
  auto splash = find_window(app, kSplashLabel);
  if (!main || !splash || !visible(*splash) || minimized(*splash)) return;
  if (visible(*main) && !minimized(*main)) return;
  match_window_placement(*splash, *main);
  // In one turn of the event loop, so that main is never drawn over the splash.
  (void)app.desktop.run_on_main([&] {
    resume_webview(*main);
    (void)main->show_webview();
    (void)main->unminimize();
    (void)main->show();
    (void)splash->focus();
  });
  if (auto drawn = main->wait_page_drawn(kFirstFrameLimit); !drawn) {
    base::log_warn("main: {} — окно показано так", drawn.error());
  }
}

}  // namespace

void show_shell(App& app) {
  run_observers(app, app.shell_seen.brought_up);
  tell_shell_seen(app);
  ShellState& shell = app.states.get<ShellState>();
  auto& site = app.states.get<SiteVersionState>();
  if (const auto pending = site.pending()) {
    base::log_info("site version: применяем отложенный reload ({})", *pending);
    shell.reveal_main_on_hide = true;
    if (auto reloaded = reload_main(app); !reloaded) {
      base::log_warn("site version: reload при развороте: {}", reloaded.error());
      show_main_window(app);
    }
    return;
  }
  if (auto splash = find_window(app, kSplashLabel);
      splash && (visible(*splash) || minimized(*splash))) {
    bring_forward(*splash);
    return;
  }
  if (shell.main_ready) {
    show_main_window(app);
    wake_shell(app);
    return;
  }
  shell.reveal_main_on_hide = true;
  (void)show_splash_window(app);
}

void show_main_window(App& app) {
  auto main = find_window(app, kMainLabel);
  if (!main) return;
  if (auto splash = find_window(app, kSplashLabel)) {
    if (auto shown = splash->is_visible(); shown && *shown) {
      if (minimized(*splash)) (void)splash->unminimize();
      match_window_placement(*splash, *main);
    }
  }
  bring_forward(*main);
  tell_shell_seen(app);
}

Status show_splash_window(App& app) {
  ShellState& shell = app.states.get<ShellState>();
  shell.main_ready = false;
  if (is_shell_foreground(app)) shell.reveal_main_on_hide = true;
  auto splash = find_window(app, kSplashLabel);
  if (!splash) return fail("Окно загрузчика не найдено");
  if (auto main = find_window(app, kMainLabel)) match_window_placement(*main, *splash);
  resume_webview(*splash);
  (void)splash->show_webview();
  (void)splash->unminimize();
  TOLM_CHECK(splash->show());
  TOLM_CHECK(splash->focus());
  TOLM_CHECK(splash->eval(std::string(kSplashResetScript)));
  // A site already known to be unreachable is not waited for again.
  if (shell.main_load_failed) return splash->eval(std::string(kSplashFailedScript));
  return {};
}

void show_main_minimized(App& app) {
  auto main = find_window(app, kMainLabel);
  if (!main) return;
  resume_webview(*main);
  (void)main->show_webview();
  (void)main->minimize();
  (void)main->show();
}

void wake_shell(App& app) {
  if (auto main = find_window(app, kMainLabel)) (void)main->eval(std::string(kShellWakeScript));
}

void hide_to_tray(App& app, Window& window) {
  (void)window.hide();
  (void)window.hide_webview();
  hide_webview_controller(window);
  yield_foreground_to_taskbar(app);
}

void yield_foreground_to_taskbar(App& app) {
  app.desktop.yield_foreground();
}

void match_window_placement(Window& source, Window& target) {
  if (minimized(source)) return;
  if (auto position = source.outer_position()) (void)target.set_position(*position);
  if (auto size = source.outer_size()) {
    // The target's own frame is taken off its client area, so that both
    // windows end at the same outer size instead of the target growing by a
    // frame at every swap.
    platform::Size inner = *size;
    const auto target_outer = target.outer_size();
    const auto target_inner = target.inner_size();
    if (target_outer && target_inner) {
      inner.width -= target_outer->width - target_inner->width;
      inner.height -= target_outer->height - target_inner->height;
    }
    if (inner.width > 0 && inner.height > 0) (void)target.set_inner_size(inner);
  }
}

bool is_shell_foreground(App& app) {
  for (const auto label : {kMainLabel, kSplashLabel}) {
    if (auto window = find_window(app, label); window && visible(*window) && !minimized(*window)) {
      return true;
    }
  }
  return false;
}

Status reload_main(App& app) {
  base::log_info("reload_main");
  app.states.get<ShellState>().main_load_failed = false;
  TOLM_CHECK(show_splash_window(app));
  auto main = find_window(app, kMainLabel);
  if (!main) return fail("Основное окно не найдено");
  resume_webview(*main);
  (void)main->show_webview();
  (void)main->hide_webview();
  hide_webview_controller(*main);
  // The web view reloads, not the page: after a failed load main shows an
  // error page whose document is about:blank, which a page's own reload would
  // load again, never the site; the web view reloads the address it failed
  // on. Without a web address of its own, main is sent to the site.
  const auto shown = main->url();
  const bool has_address = shown && base::is_web_url(*shown);
  TOLM_CHECK(has_address ? main->reload() : main->navigate(app.site.url));
  app.states.get<SiteVersionState>().forget_builds();
  return {};
}

void hide_splash(App& app, bool force) {
  ShellState& shell = app.states.get<ShellState>();
  shell.main_ready = true;
  auto main = find_window(app, kMainLabel);
  const bool main_visible = main && visible(*main);
  const bool main_minimized = main && minimized(*main);
  // A forced reveal leaves the flag for the next call.
  const bool reveal =
      force || shell.reveal_main_on_hide.exchange(false) || (main_visible && !main_minimized);
  base::log_info("hide_splash: reveal_main={} main_visible={} main_minimized={}", text_of(reveal),
                 text_of(main_visible), text_of(main_minimized));
  if (reveal) {
    bring_up_under_splash(app);
    show_main_window(app);
    app.clock.sleep_for(std::chrono::milliseconds(50));
  }
  if (auto splash = find_window(app, kSplashLabel)) {
    hide_to_tray(app, *splash);
    (void)splash->eval(std::string(kSplashHiddenScript));
  }
  if (main) {
    if (reveal) {
      app.clock.sleep_for(std::chrono::milliseconds(100));
      refresh_webview_controller(*main);
    } else if (!main_visible) {
      (void)main->hide_webview();
      hide_webview_controller(*main);
    }
  }
}

void suspend_webview(Window& window) {
  (void)window.set_controller_visible(false);
  (void)window.suspend();
}

void resume_webview(Window& window) {
  (void)window.resume();
  (void)window.set_controller_visible(true);
}

void hide_webview_controller(Window& window) {
  (void)window.set_controller_visible(false);
}

void refresh_webview_controller(Window& window) {
  (void)window.set_controller_visible(false);
  (void)window.set_controller_visible(true);
  (void)window.notify_position_changed();
}

void on_webview_process_failed(App& app, const std::string& label, std::optional<int> kind,
                               const std::string& reason) {
  base::log_error("webview {}: процесс WebView2 упал (kind={})", label, kind.value_or(-1));
  if (!reason.empty()) base::log_error("webview {}: WebKit: {}", label, reason);
  if (label == kMainLabel) on_main_page_lost(app);
}

void register_webview_crash_handler(App& app, Window& window, std::string label) {
  window.on_process_failed([&app, label = std::move(label)](int kind, const std::string& reason) {
    on_webview_process_failed(app, label, kind, reason);
  });
}

void watch_webview_process(App& app, Window& window) {
  register_webview_crash_handler(app, window, window.label());
}

void refresh_webview(Window& window) {
  refresh_webview_controller(window);
}

bool on_main_window_event(App& app, WindowEvent event) {
  auto main = find_window(app, kMainLabel);
  switch (event) {
    case WindowEvent::close_requested:
      // Without a tray that shows the icon, a hidden window could only be
      // had back by starting the program again.
      if (main && tray_icon_shown(app.states)) {
        hide_to_tray(app, *main);
      } else if (main) {
        (void)main->minimize();
      }
      return true;
    case WindowEvent::focused:
      if (main) {
        if (auto shown = main->is_visible(); shown && *shown && !minimized(*main)) {
          tell_shell_seen(app);
        }
      }
      return false;
    case WindowEvent::unfocused:
      if (main) {
        if (auto iconified = main->is_minimized(); iconified && *iconified) {
          yield_foreground_to_taskbar(app);
        }
      }
      return false;
    case WindowEvent::resized:
      if (main) {
        if (minimized(*main)) {
          yield_foreground_to_taskbar(app);
        } else if (visible(*main)) {
          tell_shell_seen(app);
        }
      }
      return false;
    default:
      return false;
  }
}

bool on_splash_window_event(App& app, WindowEvent event) {
  if (event == WindowEvent::close_requested) {
    app.desktop.exit(0);
    return true;
  }
  return false;
}

// The forwarded arguments and working folder are not used.
void on_single_instance(App& app, const platform::Handover&) {
  show_shell(app);
}

void on_main_page_load(platform::PageLoad event, const std::string& url) {
  base::log_info("main page load {}: {}",
                 event == platform::PageLoad::started ? "started" : "finished",
                 base::page_address_for_log(url));
}

namespace {

// `why` the site is not shown: "сайт недоступен", say.
void offer_splash_retry(App& app, std::string_view why = "сайт недоступен") {
  if (auto splash = find_window(app, kSplashLabel)) {
    base::log_info("splash: {}, повтор предложен сразу", why);
    (void)splash->eval(std::string(kSplashFailedScript));
  }
}

constexpr std::string_view kPageLost = "страница сайта упала";

}  // namespace

// Main's page is gone with its process: the splash offers the retry, now
// when the shell is on screen (or the splash is up anyway), else when the
// shell is brought back.
void on_main_page_lost(App& app) {
  ShellState& shell = app.states.get<ShellState>();
  shell.main_load_failed = true;
  if (!shell.main_ready) {
    offer_splash_retry(app, kPageLost);
    return;
  }
  auto main = find_window(app, kMainLabel);
  if (main && visible(*main)) {
    base::log_info("splash: {}, повтор предложен сразу", kPageLost);
    (void)show_splash_window(app);
  } else {
    shell.main_ready = false;
  }
}

void on_main_load_failed(App& app, const std::string& url, const std::string& reason) {
  base::log_warn("main page load failed: {}: {}", base::page_address_for_log(url), reason);
  ShellState& shell = app.states.get<ShellState>();
  shell.main_load_failed = true;
  if (!shell.main_ready) offer_splash_retry(app);
}

// A failure of main that came before the splash page could hear of it.
void on_splash_page_load(App& app, platform::PageLoad event) {
  const ShellState& shell = app.states.get<ShellState>();
  if (event == platform::PageLoad::finished && shell.main_load_failed && !shell.main_ready) {
    offer_splash_retry(app);
  }
}

Answer show_splash_command(App& app, const CallContext&, const NoArgs&) {
  TOLM_CHECK(show_splash_window(app));
  return base::Json(nullptr);
}

Answer hide_splash_command(App& app, const CallContext&, const HideSplashArgs& args) {
  hide_splash(app, args.force.value_or(false));
  return base::Json(nullptr);
}

Answer reload_main_command(App& app, const CallContext&, const NoArgs&) {
  TOLM_CHECK(reload_main(app));
  return base::Json(nullptr);
}

Answer shell_is_foreground_command(App& app, const CallContext&, const NoArgs&) {
  return base::Json(is_shell_foreground(app));
}

}  // namespace tolm::shell
