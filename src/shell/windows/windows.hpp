#pragma once
// The shell's two windows: `main` shows the site, `splash` the packaged page
// that covers the site while it loads. Which of them the user sees, bringing
// the shell back from the tray and hiding it there, showing the splash again
// for a reload, keeping both at one place on the screen, the web view's
// controller operations, the window-event handlers and the single-instance
// callback.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"
#include "platform/single_instance.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/window_labels.hpp"

namespace tolm::shell {

struct App;

inline constexpr std::string_view kSplashResetScript =
    "window.__TOLM_SPLASH_FAILED__ = false;"
    "window.dispatchEvent(new Event('tolm:splash-reset'));";
inline constexpr std::string_view kSplashHiddenScript =
    "window.dispatchEvent(new Event('tolm:splash-hidden'));";
// Also left as a mark, for a page whose script has not run yet.
inline constexpr std::string_view kSplashFailedScript =
    "window.__TOLM_SPLASH_FAILED__ = true;"
    "window.dispatchEvent(new Event('tolm:splash-failed'));";
inline constexpr std::string_view kShellWakeScript =
    "window.dispatchEvent(new Event('tolm:shell-wake'));";

struct ShellState {
  explicit ShellState(bool reveal) : reveal_main_on_hide(reveal) {}
  // The page has dismissed the splash since it was last shown.
  std::atomic<bool> main_ready{false};
  // The next hide_splash reveals main.
  std::atomic<bool> reveal_main_on_hide;
  // Main's last load failed and no reload was asked for since.
  std::atomic<bool> main_load_failed{false};
};

void show_shell(App& app);
void show_main_window(App& app);
// Main on the taskbar, minimised, with its page running: where no tray shows
// the icon, the one way to the shell a start for the tray leaves.
void show_main_minimized(App& app);
Status show_splash_window(App& app);
void wake_shell(App& app);
void hide_to_tray(App& app, platform::Window& window);
void yield_foreground_to_taskbar(App& app);
void match_window_placement(platform::Window& source, platform::Window& target);
bool is_shell_foreground(App& app);
Status reload_main(App& app);
// The body of hide_splash; its two pauses go through the application's clock.
void hide_splash(App& app, bool force);

void suspend_webview(platform::Window& window);
void resume_webview(platform::Window& window);
void hide_webview_controller(platform::Window& window);
void refresh_webview_controller(platform::Window& window);
void register_webview_crash_handler(App& app, platform::Window& window, std::string label);
// Logs the failure, with the web view's own name of its reason when it gives
// one; a failed main brings the splash back with its retry, as a site that
// cannot be reached does, so that no one is left before an empty window.
void on_webview_process_failed(App& app, const std::string& label, std::optional<int> kind,
                               const std::string& reason = {});
void watch_webview_process(App& app, platform::Window& window);
void refresh_webview(platform::Window& window);

// Window-event handlers; true keeps a window whose close was requested.
bool on_main_window_event(App& app, platform::WindowEvent event);
bool on_splash_window_event(App& app, platform::WindowEvent event);
void on_single_instance(App& app, const platform::Handover& handover);
void on_main_page_load(platform::PageLoad event, const std::string& url);
// Main's page went with its web process: the splash offers its retry, at
// once when the shell is on screen or the splash is up, else when the shell
// is brought back.
void on_main_page_lost(App& app);
// A site that cannot be reached: the splash offers its retry at once instead
// of after its whole wait.
void on_main_load_failed(App& app, const std::string& url, const std::string& reason);
void on_splash_page_load(App& app, platform::PageLoad event);

// Command bodies.
struct HideSplashArgs {
  std::optional<bool> force;
};
Answer show_splash_command(App& app, const CallContext&, const NoArgs&);
Answer hide_splash_command(App& app, const CallContext&, const HideSplashArgs& args);
Answer reload_main_command(App& app, const CallContext&, const NoArgs&);
Answer shell_is_foreground_command(App& app, const CallContext&, const NoArgs&);

}  // namespace tolm::shell
