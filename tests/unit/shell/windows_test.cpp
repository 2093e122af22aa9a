/*
 * Tests for the shell's window handling: hiding and showing the splash and main windows, reloading
 * main, close and focus events, web process failures, client logging and opening the log folder.
 * Each test uses a fixture with fake windows named main and splash. A shared desktop trace records
 * every call, and tests check window flags, shell state, log lines and the order of trace entries.
 * Tests call shell functions directly or use desktop.invoke, which sends a named command as if
 * from a given window and address. Table-driven tests reset the fakes and clear the trace on every
 * pass, so cases do not leak into each other.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_service_fakes.hpp"
#include "shell/log_commands.hpp"
#include "shell/tray_presence.hpp"
#include "shell/windows/windows.hpp"
#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

using platform::WindowEvent;
using test::ShellTest;

// Fixture shared by every test here: state store, log, both windows, and two hooks that write into
// the desktop trace.
class WindowsTest : public ShellTest {
 protected:
  // The windows are made after the states and the log are set up. Main then gets the site address
  // so reload tests find an address of main's own.
  WindowsTest() {
    manage_states();
    open_log();
    make_windows();
    main()->current_url = "https://tolm.example/";  // the site has loaded
    // The brought_up and seen hooks record clear_toasts and clear_badge into the trace. Tests then
    // check when the shell was brought up or seen, and in which order.
    app->shell_seen.brought_up.emplace_back([this](App&) { desktop.record("clear_toasts"); });
    app->shell_seen.seen.emplace_back([this](App&) { desktop.record("clear_badge"); });
  }
  std::shared_ptr<test::FakeWindow> main() { return desktop.fake("main"); }
  std::shared_ptr<test::FakeWindow> splash() { return desktop.fake("splash"); }
  // Copies the trace and returns the index of the first equal entry, or the trace size when it is
  // absent. For example, with the trace {main.show, splash.focus}, splash.focus gives 1 and any
  // missing entry gives 2.
  std::size_t position_of(const std::string& entry) {
    const auto trace = desktop.trace();
    return std::ranges::find(trace, entry) - trace.begin();
  }
};

// Inputs are force, the reveal flag before the call, and main's visibility and minimised state.
// The expected results are the reveal value in the log line and the flag left behind.
struct HideCase {
  bool force, flag, main_visible, main_minimized;
  bool reveal;
  bool flag_after;
};

TEST_F(WindowsTest, HideSplashRevealsMainAsItsInputsSay) {
  // Traced case: not forced, flag set, main hidden. Main is revealed and the flag is consumed, so
  // it ends false. With force on, the same flag stays true.
  const std::vector<HideCase> cases = {
      {false, false, true, true, false, false},  // minimised main stays as it is
      {false, false, false, false, false, false},
      {false, true, false, false, true, false},  // the flag is taken
      {true, true, false, false, true, true},    // force leaves the flag
      {true, false, false, false, true, false},
      {false, false, true, false, true, false},  // a visible main is revealed anyway
  };
  for (const auto& c : cases) {
    main()->visible = c.main_visible;
    main()->minimized = c.main_minimized;
    main()->webview_visible = true;
    splash()->visible = true;
    shell_state().reveal_main_on_hide = c.flag;
    // main_ready starts false on each pass, so the check below proves hide_splash sets it whatever
    // the case.
    shell_state().main_ready = false;
    desktop.clear_trace();
    hide_splash(*app, c.force);
    // Formats bools the way the log line writes them.
    const auto text = [](bool b) { return b ? "true" : "false"; };
    EXPECT_TRUE(
        logged(fmt::format("[INFO] hide_splash: reveal_main={} main_visible={} main_minimized={}",
                           text(c.reveal), text(c.main_visible), text(c.main_minimized))));
    EXPECT_TRUE(shell_state().main_ready);
    EXPECT_EQ(shell_state().reveal_main_on_hide.load(), c.flag_after);
    EXPECT_FALSE(splash()->visible);
    // The splash always gets the hidden script last, whether or not main is revealed.
    EXPECT_EQ(splash()->evals.back(), kSplashHiddenScript);
    if (c.reveal) {
      EXPECT_TRUE(main()->visible);
      EXPECT_TRUE(traced("main.notify_position_changed"));
    } else {
      EXPECT_EQ(main()->visible, c.main_visible);
      EXPECT_EQ(main()->minimized, c.main_minimized);
      // Only a main that was not on screen gets its web view hidden.
      EXPECT_EQ(main()->webview_visible, c.main_visible);
    }
  }
  // The two pauses went through the clock.
  EXPECT_GE(clock.slept(), std::chrono::milliseconds(150));
}

// With both windows gone, hide_splash still logs its decision: reveal with main reported neither
// visible nor minimised.
TEST_F(WindowsTest, HideSplashWithoutWindowsOnlyLogs) {
  ASSERT_TRUE(main()->destroy());
  ASSERT_TRUE(splash()->destroy());
  hide_splash(*app, false);
  EXPECT_TRUE(
      logged("[INFO] hide_splash: reveal_main=true main_visible=false main_minimized=false"));
}

// A pending build b2 beside a known b1 makes show_shell reload main instead of only showing a
// window. Both builds are forgotten and the reveal flag is set.
TEST_F(WindowsTest, ShowShellPrefersAPendingReload) {
  app->states.get<SiteVersionState>().pending_build_id = "b2";
  app->states.get<SiteVersionState>().known_build_id = "b1";
  show_shell(*app);
  EXPECT_TRUE(logged("[INFO] site version: применяем отложенный reload (b2)"));
  EXPECT_TRUE(traced("main.reload"));
  EXPECT_FALSE(app->states.get<SiteVersionState>().pending());
  EXPECT_FALSE(app->states.get<SiteVersionState>().known_build_id);
  EXPECT_TRUE(shell_state().reveal_main_on_hide);
  // Toasts are cleared before the badge, and both before the splash is shown.
  EXPECT_LT(position_of("clear_toasts"), position_of("clear_badge"));
  EXPECT_LT(position_of("clear_badge"), position_of("splash.show"));
}

// Main is destroyed, so the deferred reload cannot run. The pending build must survive for a later
// try, and the splash still comes up with main not ready.
TEST_F(WindowsTest, AFailedDeferredReloadKeepsThePendingBuild) {
  app->states.get<SiteVersionState>().pending_build_id = "b2";
  ASSERT_TRUE(main()->destroy());
  show_shell(*app);
  EXPECT_TRUE(logged("[WARN] site version: reload при развороте: Основное окно не найдено"));
  EXPECT_EQ(app->states.get<SiteVersionState>().pending(), "b2");
  EXPECT_TRUE(splash()->visible);
  EXPECT_FALSE(shell_state().main_ready);
}

// A minimised, hidden splash is restored, shown and focused. No main.show entry may appear in the
// trace.
TEST_F(WindowsTest, ShowShellRestoresAMinimisedSplashAndLeavesMain) {
  splash()->visible = false;
  splash()->minimized = true;
  show_shell(*app);
  EXPECT_FALSE(splash()->minimized);
  EXPECT_TRUE(splash()->visible);
  EXPECT_TRUE(splash()->focused);
  for (const auto& entry : desktop.trace()) EXPECT_FALSE(entry.starts_with("main.show")) << entry;
}

// With the splash hidden and main ready, main is shown and gets the wake script as its last eval.
TEST_F(WindowsTest, ShowShellShowsAReadyMainAndWakesIt) {
  splash()->visible = false;
  shell_state().main_ready = true;
  show_shell(*app);
  EXPECT_TRUE(main()->visible);
  EXPECT_EQ(main()->evals.back(), kShellWakeScript);
}

// Main not ready and splash hidden: the splash returns with the reset script, and the reveal flag
// is set again.
TEST_F(WindowsTest, ShowShellOtherwiseBringsTheSplashBack) {
  splash()->visible = false;
  shell_state().reveal_main_on_hide = false;
  show_shell(*app);
  EXPECT_TRUE(splash()->visible);
  EXPECT_EQ(splash()->evals.back(), kSplashResetScript);
  EXPECT_TRUE(shell_state().reveal_main_on_hide);
}

// Each pass makes one step fail. The error names it as "<op> failed" and main_ready is cleared. A
// failed show skips focus; a failed show or focus leaves no eval run.
TEST_F(WindowsTest, ShowSplashWindowStopsAtTheFirstFailingStep) {
  // op is a std::string so that op + " failed" builds a string rather than adding to a pointer.
  for (const std::string op : {"show", "focus", "eval"}) {
    splash()->failing = {op};
    splash()->evals.clear();
    shell_state().main_ready = true;
    desktop.clear_trace();
    auto shown = show_splash_window(*app);
    ASSERT_FALSE(shown) << op;
    EXPECT_EQ(shown.error(), op + " failed");
    EXPECT_FALSE(shell_state().main_ready);
    if (op == "show") {
      EXPECT_FALSE(traced("splash.focus"));
    }
    if (op != "eval") {
      EXPECT_TRUE(splash()->evals.empty());
    }
  }
  // Failures before the show are ignored.
  splash()->failing = {"resume", "show_webview", "unminimize"};
  // Failures of resume, show_webview and unminimize do not stop the call from succeeding.
  EXPECT_TRUE(show_splash_window(*app));
}

// The command is sent from main's page with no splash to show. It fails with an error and clears
// main_ready.
TEST_F(WindowsTest, ShowSplashWithoutSplashFailsAndClearsReady) {
  ASSERT_TRUE(splash()->destroy());
  shell_state().main_ready = true;
  auto answer = desktop.invoke("main", "https://tolm.example/", "show_splash");
  EXPECT_EQ(answer->error(), "Окно загрузчика не найдено");
  EXPECT_FALSE(shell_state().main_ready);
}

// The first call finds the splash hidden and leaves the flag false. The second finds the splash
// already on screen and sets it.
TEST_F(WindowsTest, ShowSplashWindowSetsTheFlagOnlyWhenTheShellIsOnScreen) {
  splash()->visible = false;
  shell_state().reveal_main_on_hide = false;
  ASSERT_TRUE(show_splash_window(*app));
  EXPECT_FALSE(shell_state().reveal_main_on_hide);
  ASSERT_TRUE(show_splash_window(*app));  // now the splash is on screen
  EXPECT_TRUE(shell_state().reveal_main_on_hide);
}

// Foreground means at least one window is visible and not minimised. A visible but minimised
// window does not count.
TEST_F(WindowsTest, ShellIsForegroundWhenAWindowIsVisibleAndNotMinimised) {
  struct Case {
    bool main_visible, main_minimized, splash_visible, splash_minimized, expected;
  };
  for (const auto& c : std::vector<Case>{{false, false, false, false, false},
                                         {true, true, false, false, false},
                                         {true, false, false, false, true},
                                         {false, false, true, false, true},
                                         {false, false, true, true, false}}) {
    main()->visible = c.main_visible;
    main()->minimized = c.main_minimized;
    splash()->visible = c.splash_visible;
    splash()->minimized = c.splash_minimized;
    // Sent as a command from main's page; the answer is a JSON bool.
    auto answer = desktop.invoke("main", "https://tolm.example/", "shell_is_foreground");
    EXPECT_EQ(answer->value(), base::Json(c.expected));
  }
  main()->visible = true;
  // When is_visible fails, the shell counts as not in the foreground, even though main is visible.
  main()->failing = {"is_visible"};
  EXPECT_FALSE(is_shell_foreground(*app));
}

// Sent from the splash. Main's web view and controller are hidden and main reloads without running
// any script. The pending build is dropped.
TEST_F(WindowsTest, ReloadMainPutsTheSplashOverMainAndForgetsTheBuilds) {
  main()->current_url = "https://tolm.example/games?tab=2";
  app->states.get<SiteVersionState>().pending_build_id = "b2";
  auto answer = desktop.invoke("splash", "tolm://localhost/index.html", "reload_main");
  EXPECT_TRUE(answer->ok());
  EXPECT_TRUE(logged("[INFO] reload_main"));
  EXPECT_FALSE(main()->webview_visible);
  EXPECT_FALSE(main()->controller_visible);
  // The web view reloads the address it shows (after a failed load, the one
  // it failed on), not the page.
  EXPECT_TRUE(traced("main.reload"));
  EXPECT_TRUE(main()->evals.empty());
  EXPECT_FALSE(app->states.get<SiteVersionState>().pending());

  // A failing reload returns its error and keeps the new pending build b3.
  app->states.get<SiteVersionState>().pending_build_id = "b3";
  main()->failing = {"reload"};
  EXPECT_EQ(desktop.invoke("main", "https://tolm.example/", "reload_main")->error(),
            "reload failed");
  EXPECT_EQ(app->states.get<SiteVersionState>().pending(), "b3");
}

// Each shown address (blank, empty, or the splash's own page) is not a site address of main's.
// Main is sent to app->site.url without running any script.
TEST_F(WindowsTest, ReloadMainWithoutAnAddressOfMainsOwnAsksForTheSite) {
  app->site.url = "https://tolm.example/";
  for (const char* shown : {"about:blank", "", "tolm://localhost/index.html"}) {
    main()->current_url = shown;
    main()->evals.clear();
    desktop.clear_trace();
    auto answer = desktop.invoke("splash", "tolm://localhost/index.html", "reload_main");
    ASSERT_TRUE(answer->ok()) << shown;
    EXPECT_EQ(main()->current_url, "https://tolm.example/") << shown;
    EXPECT_TRUE(main()->evals.empty()) << shown;
  }
}

// The splash stays in front until main's page has drawn: main comes up under
// it (shown, then the splash raised over it again), then main's first frame
// is waited for, and only then is main brought forward and the splash
// hidden. A page that does not draw in time is revealed all the same.
TEST_F(WindowsTest, HideSplashKeepsTheSplashInFrontUntilMainsPageHasDrawn) {
  // draws=false makes wait_page_drawn fail. The sequence must still finish and log a warning.
  // SCOPED_TRACE tags failures with the pass.
  for (const bool draws : {true, false}) {
    SCOPED_TRACE(draws);
    main()->visible = false;
    main()->webview_visible = false;
    splash()->visible = true;
    // failing is a set here, so insert adds to it rather than replacing it.
    if (!draws) main()->failing.insert("wait_page_drawn");
    shell_state().reveal_main_on_hide = true;
    desktop.clear_trace();
    hide_splash(*app, false);
    const auto shown = position_of("main.show");
    const auto raised = position_of("splash.focus");
    const auto drawn = position_of("main.wait_page_drawn");
    const auto forward = position_of("main.focus");
    const auto hidden = position_of("splash.hide");
    EXPECT_LT(shown, raised);
    EXPECT_LT(raised, drawn);
    EXPECT_LT(drawn, forward);
    EXPECT_LT(forward, hidden);
    // Each position is below the next and the last is below the trace size, so all five entries
    // were found.
    EXPECT_LT(hidden, desktop.trace().size());
    EXPECT_TRUE(main()->visible);
    EXPECT_TRUE(main()->webview_visible);
    EXPECT_FALSE(splash()->visible);
    EXPECT_EQ(logged("[WARN] main: wait_page_drawn failed — окно показано так"), !draws);
  }
  // Main already on screen is not waited for.
  desktop.clear_trace();
  // Main is still visible from the loop and force is on. The already shown main must not be waited
  // on.
  splash()->visible = true;
  hide_splash(*app, true);
  EXPECT_FALSE(traced("main.wait_page_drawn"));
}

// Where no tray shows the icon, a start for the tray leaves main minimised
// on the taskbar, its page running, so that a restore shows the site.
TEST_F(WindowsTest, ShowMainMinimizedPutsItOnTheTaskbarWithItsPage) {
  // Web view and controller start hidden. Afterwards both are visible, with main shown but
  // minimised.
  main()->webview_visible = false;
  main()->controller_visible = false;
  show_main_minimized(*app);
  EXPECT_TRUE(main()->visible);
  EXPECT_TRUE(main()->minimized);
  EXPECT_TRUE(main()->webview_visible);
  EXPECT_TRUE(main()->controller_visible);
  // Minimise is traced before show, so main never appears on screen restored. The splash is not
  // focused.
  EXPECT_LT(position_of("main.minimize"), position_of("main.show"));
  EXPECT_FALSE(splash()->focused);
}

// The splash takes main's position and an inner size matching main's outer size. Equal frames here
// leave the inner size unchanged at 1000x700.
TEST_F(WindowsTest, MatchWindowPlacementCopiesPlaceAndOuterSize) {
  main()->position = {10, 20};
  main()->inner = {1000, 700};
  main()->frame = {8, 30};
  splash()->frame = {8, 30};
  match_window_placement(*main(), *splash());
  EXPECT_EQ(splash()->position, (platform::Position{10, 20}));
  // Same outer size: the splash's own frame is taken off.
  EXPECT_EQ(splash()->inner, (platform::Size{1000, 700}));

  // A minimised main does not hand on its position: the splash keeps {10, 20} and ignores {99,
  // 99}.
  main()->minimized = true;
  main()->position = {99, 99};
  match_window_placement(*main(), *splash());
  EXPECT_EQ(splash()->position, (platform::Position{10, 20}));
}

TEST_F(WindowsTest, ClosingMainHidesItAndClosingSplashEndsTheProcess) {
  // A tray of the desktop shows the icon.
  app->states.obtain<TrayPresence>().icon_shown = true;
  // With a tray icon shown, closing main is handled (returns true). It hides the window and its
  // web view and yields the foreground once, without exiting.
  main()->visible = true;
  EXPECT_TRUE(on_main_window_event(*app, WindowEvent::close_requested));
  EXPECT_FALSE(main()->visible);
  EXPECT_FALSE(main()->webview_visible);
  EXPECT_EQ(desktop.foreground_yields, 1);
  EXPECT_FALSE(desktop.exit_code);

  // Closing the splash sets exit code 0. A focus event on the splash is not handled.
  EXPECT_TRUE(on_splash_window_event(*app, WindowEvent::close_requested));
  EXPECT_EQ(desktop.exit_code, 0);
  EXPECT_FALSE(on_splash_window_event(*app, WindowEvent::focused));
}

// With no tray to show the icon (none built, none on the desktop, or its
// host gone), a hidden main could be had back only by starting the program
// again: closing it minimises it instead.
TEST_F(WindowsTest, ClosingMainWithoutATrayThatShowsTheIconMinimisesIt) {
  // known=false never creates a TrayPresence; known=true creates one with icon_shown false. Both
  // passes must minimise main rather than hide it.
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known);
    if (known) app->states.obtain<TrayPresence>().icon_shown = false;
    main()->visible = true;
    main()->minimized = false;
    main()->webview_visible = true;
    EXPECT_TRUE(on_main_window_event(*app, WindowEvent::close_requested));
    EXPECT_TRUE(main()->visible);
    EXPECT_TRUE(main()->minimized);
    EXPECT_TRUE(main()->webview_visible);
    EXPECT_FALSE(desktop.exit_code);
  }
}

// Every main event returns false. A focused or resized main that is visible and restored clears
// the badge. An unfocused or resized minimised main yields the foreground. Hidden, or moved, does
// neither.
TEST_F(WindowsTest, MainWindowEventsClearTheBadgeOrYieldTheForeground) {
  struct Case {
    WindowEvent event;
    bool visible, minimized;
    bool badge_cleared, yielded;
  };
  for (const auto& c : std::vector<Case>{{WindowEvent::focused, true, false, true, false},
                                         {WindowEvent::focused, true, true, false, false},
                                         {WindowEvent::unfocused, true, true, false, true},
                                         {WindowEvent::unfocused, true, false, false, false},
                                         {WindowEvent::resized, true, true, false, true},
                                         {WindowEvent::resized, true, false, true, false},
                                         {WindowEvent::resized, false, false, false, false},
                                         {WindowEvent::moved, true, false, false, false}}) {
    main()->visible = c.visible;
    main()->minimized = c.minimized;
    desktop.clear_trace();
    EXPECT_FALSE(on_main_window_event(*app, c.event));
    EXPECT_EQ(traced("clear_badge"), c.badge_cleared);
    EXPECT_EQ(traced("yield_foreground"), c.yielded);
  }
}

// A second launch hands over its arguments and working directory. With main ready and the splash
// hidden, main is shown.
TEST_F(WindowsTest, ASecondLaunchBringsTheShellForward) {
  splash()->visible = false;
  shell_state().main_ready = true;
  on_single_instance(*app, platform::Handover{{"tolm-launcher", "--x"}, "/"});
  EXPECT_TRUE(main()->visible);
}

// The crash kind and WebKit reason are logged for main. A failure reported without a kind logs
// kind=-1 for the named window.
TEST_F(WindowsTest, AWebProcessFailureIsLoggedWithItsKind) {
  watch_webview_process(*app, *main());
  main()->crash(2, "WEBKIT_WEB_PROCESS_TERMINATED_BY_API");
  on_webview_process_failed(*app, "splash", std::nullopt);
  EXPECT_TRUE(logged("[ERROR] webview main: процесс WebView2 упал (kind=2)"));
  EXPECT_TRUE(logged("[ERROR] webview main: WebKit: WEBKIT_WEB_PROCESS_TERMINATED_BY_API"));
  EXPECT_TRUE(logged("[ERROR] webview splash: процесс WebView2 упал (kind=-1)"));
}

// Main's page gone with its process: the splash comes back with its retry
// at once when the site was on screen, or when the shell is brought back
// from the tray; and the retry reloads main.
TEST_F(WindowsTest, AFailedMainProcessBringsTheSplashBackWithItsRetry) {
  watch_webview_process(*app, *main());
  // Kept as a std::string so it compares directly with the recorded evals.
  const std::string failed(kSplashFailedScript);
  // On screen.
  splash()->visible = false;
  main()->visible = true;
  shell_state().main_ready = true;
  main()->crash(0, "WEBKIT_WEB_PROCESS_CRASHED");
  EXPECT_TRUE(logged("[ERROR] webview main: WebKit: WEBKIT_WEB_PROCESS_CRASHED"));
  EXPECT_TRUE(logged("[INFO] splash: страница сайта упала, повтор предложен сразу"));
  EXPECT_TRUE(splash()->visible);
  EXPECT_FALSE(shell_state().main_ready);
  EXPECT_EQ(splash()->evals.back(), failed);
  // Retrying reloads main and clears the load-failed mark set by the crash.
  ASSERT_TRUE(reload_main(*app));
  EXPECT_TRUE(traced("main.reload"));
  EXPECT_FALSE(shell_state().main_load_failed);

  // In the tray: nothing comes up until the shell is asked for.
  splash()->visible = false;
  main()->visible = false;
  splash()->evals.clear();
  // Both windows are hidden, so the crash brings nothing up. The next show_shell opens the splash
  // with the failed script instead of main.
  shell_state().main_ready = true;
  main()->crash(0, "WEBKIT_WEB_PROCESS_CRASHED");
  EXPECT_FALSE(splash()->visible);
  EXPECT_TRUE(splash()->evals.empty());
  show_shell(*app);
  EXPECT_TRUE(splash()->visible);
  EXPECT_FALSE(main()->visible);
  EXPECT_EQ(splash()->evals.back(), failed);

  // While the splash is up, its retry is offered at once.
  splash()->evals.clear();
  // The mark is reset so this crash counts as new. The splash, up since show_shell, gets exactly
  // one failed script.
  shell_state().main_load_failed = false;
  main()->crash(0, "WEBKIT_WEB_PROCESS_CRASHED");
  EXPECT_EQ(splash()->evals, (std::vector<std::string>{failed}));
}

// Each page load of main is logged with its phase and address; no app is needed.
TEST_F(WindowsTest, PageLoadsOfMainAreLogged) {
  on_main_page_load(platform::PageLoad::started, "https://tolm.example/");
  on_main_page_load(platform::PageLoad::finished, "https://tolm.example/");
  EXPECT_TRUE(logged("[INFO] main page load started: https://tolm.example/"));
  EXPECT_TRUE(logged("[INFO] main page load finished: https://tolm.example/"));
}

// The lowercase level error logs as ERROR; the level Error falls back to WARN but keeps its text
// in the label. The 4001-character message is cut to 4000 characters plus an ellipsis. The window
// label comes from the caller.
TEST_F(WindowsTest, ClientLogWritesTheCallersLabel) {
  std::string long_message(4001, 'x');
  EXPECT_TRUE(desktop
                  .invoke("main", "https://tolm.example/", "client_log",
                          {{"level", "error"}, {"message", "boom"}})
                  ->ok());
  EXPECT_TRUE(desktop
                  .invoke("splash", "tolm://localhost/index.html", "client_log",
                          {{"level", "Error"}, {"message", long_message}})
                  ->ok());
  EXPECT_TRUE(logged("[ERROR] console.error [main] boom"));
  EXPECT_TRUE(logged("[WARN] console.Error [splash] " + std::string(4000, 'x') + "…"));
}

// Opens the folder holding the log file. When the desktop cannot open it, the error joins the
// folder path with the desktop's reason.
TEST_F(WindowsTest, OpenLogDirOpensTheLogFolder) {
  auto answer = desktop.invoke("main", "https://tolm.example/", "launcher_open_log_dir");
  EXPECT_TRUE(answer->ok());
  ASSERT_EQ(desktop.opened.size(), 1u);
  EXPECT_EQ(desktop.opened[0], log_path().parent_path().string());

  desktop.open_failure = "нет обработчика";
  EXPECT_EQ(desktop.invoke("main", "https://tolm.example/", "launcher_open_log_dir")->error(),
            "Открытие " + log_path().parent_path().string() + ": нет обработчика");
}

}  // namespace
}  // namespace tolm::shell
