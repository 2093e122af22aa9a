/*
 * Checks the shell's start-up path: the tray-only argument test, how the site origin comes from
 * TOLM_APP_URL and is parsed, how the init script is composed, what setup_shell does and in which
 * order, and how run behaves across two launches and at exit. SetupTest swaps each set-up service
 * for a lambda that records its name in the fake desktop's trace. The lambda adds " (store)" once
 * the store is a managed state, so one trace shows both the order of steps and when the store is
 * handed over. Tests write launcher.json before manage_states and setup_shell, because set-up
 * reads the store from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/paths.hpp"
#include "base/store.hpp"
#include "shell/site_origin.hpp"
#include "shell/startup.hpp"
#include "shell/tray_presence.hpp"
#include "shell/wiring.hpp"
#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;
using test::ScopedEnv;
using test::ShellTest;

// Only an argument equal byte for byte to --autostart selects tray-only mode, at any position
// including argv[0]. A case change, a value suffix, a single dash or a leading space do not.
TEST(TrayOnlyTest, OnlyTheExactArgumentAnywhereSelectsIt) {
  struct Case {
    std::vector<std::string> args;
    bool tray_only;
  };
  for (const auto& c : std::vector<Case>{{{"tolm"}, false},
                                         {{"tolm", "--autostart"}, true},
                                         {{"--autostart"}, true},  // even as the program path
                                         {{"tolm", "x", "--autostart", "y"}, true},
                                         {{"tolm", "--AUTOSTART"}, false},
                                         {{"tolm", "--autostart=1"}, false},
                                         {{"tolm", "-autostart"}, false},
                                         {{"tolm", " --autostart"}, false}}) {
    EXPECT_EQ(is_tray_only(c.args), c.tray_only) << c.args.back();
  }
}

// An unset variable falls back to the built-in origin, and a set, valid one replaces it.
TEST(SiteOriginTest, TheVariableWinsWhenSetAndValid) {
  {
    ScopedEnv unset("TOLM_APP_URL", nullptr);
    EXPECT_EQ(resolve_site_origin("https://built.in"), "https://built.in");
  }
  {
    ScopedEnv empty("TOLM_APP_URL", "");
    // An empty variable still counts as set: it is returned untouched, and setup_shell then
    // rejects it (see FailuresThatStopStartUp).
    EXPECT_EQ(resolve_site_origin("https://built.in"), "");
  }
  {
    // A value the variable check finds invalid is dropped in favour of the built-in origin, unlike
    // the empty case.
    ScopedEnv invalid("TOLM_APP_URL", "https://\xff\xfe");
    EXPECT_EQ(resolve_site_origin("https://built.in"), "https://built.in");
  }
  {
    ScopedEnv set("TOLM_APP_URL", "http://127.0.0.1:8080");
    EXPECT_EQ(resolve_site_origin("https://built.in"), "http://127.0.0.1:8080");
  }
}

TEST(SiteOriginTest, ThreeFormsOfTheOrigin) {
  struct Case {
    std::string text, url, origin;
  };
  for (const auto& c :
       std::vector<Case>{{"https://site.example", "https://site.example/", "https://site.example"},
                         {"https://site.example/", "https://site.example/", "https://site.example"},
                         {"https://site.example:8443/app/page?x=1",
                          "https://site.example:8443/app/page?x=1", "https://site.example:8443"},
                         {"http://127.0.0.1:80/", "http://127.0.0.1/", "http://127.0.0.1"}}) {
    auto site = parse_site_origin(c.text);
    ASSERT_TRUE(site) << c.text;
    EXPECT_EQ(site->text, c.text);
    EXPECT_EQ(site->url, c.url);
    EXPECT_EQ(site->origin, c.origin);
  }
  // Empty text, a non-URL and a scheme with no host all fail with the same message, which names
  // the variable.
  for (const std::string bad : {"", "not a url", "https://"}) {
    auto site = parse_site_origin(bad);
    ASSERT_FALSE(site) << bad;
    EXPECT_EQ(site.error(), "TOLM_APP_URL должен быть валидным URL");
  }
}

// The legacy script comes first, then the page script with every __TOLM_TARGET_URL__ placeholder
// replaced, not just the first.
TEST(InitScriptTest, LegacyScriptThenPageScriptWithTheUrl) {
  EXPECT_EQ(compose_init_script("L;", "a=\"__TOLM_TARGET_URL__\";b=\"__TOLM_TARGET_URL__\"",
                                "https://s/"),
            "L;a=\"https://s/\";b=\"https://s/\"");
  // With no legacy script the page script is returned alone, with nothing prepended.
  EXPECT_EQ(compose_init_script("", "p", "https://s/"), "p");
  // Nothing in the address can end the string it is put in.
  EXPECT_EQ(compose_init_script("", "\"__TOLM_TARGET_URL__\"", "https://s/a\"b\\c"),
            "\"https://s/a\\\"b\\\\c\"");
}

// Records the order of the set-up steps.
class SetupTest : public ShellTest {
 protected:
  // Every lambda records a step. The notification action always fails ("no bus"), and the tests
  // still expect setup_shell to succeed, so that failure does not stop start-up.
  SetupTest() {
    auto& s = app->services;
    s.init_presence = [this](App&) { step("presence"); };
    s.register_notification_action = [this](App&) -> Status {
      step("notification action");
      return fail("no bus");
    };
    // The clients section is recorded as JSON, so the trace shows which part of the stored file
    // reached this step.
    s.load_persisted_clients = [this](App&, const Json& v) {
      step("clients " + base::dump_json(v));
    };
    // identity_result is success unless a test sets it to a failure.
    s.restore_identity_slot = [this](App&, const Json&) -> Status {
      step("identity");
      return identity_result;
    };
    s.set_pending_game_dir = [this](App&, const std::string& dir) { step("pending " + dir); };
    // Marks itself done in the store, as the real step does.
    s.import_legacy_launcher = [this](App&, base::Store& store) {
      step("import");
      import_store = &store;
      // Setting and saving the flag lets TheImportRunsUntilItsFlagIsTrue find it in launcher.json;
      // the save result is ignored.
      store.set("legacyMigrationDone", Json(true));
      (void)store.save();
      // A script returned here ends up at the front of both windows' init scripts.
      return import_script;
    };
    s.init_autostart_first_run = [this](App&) { step("autostart"); };
    s.build_tray = [this](App&) -> Status {
      step("tray");
      return tray_result;
    };
    s.store_badge_tray = [this](App&) { step("badge tray"); };
    s.spawn_update_check_loop = [this](App&) { step("update loop"); };
    s.spawn_site_version_watch = [this](App&) { step("site watch"); };
  }

  // The check looks at the fixture's app even when a second app is being set up, because every
  // lambda captures this. In the expected order the suffix first appears at autostart, so the
  // store is handed over after both windows are created.
  void step(std::string name) {
    // Whether the store is handed over yet, seen from each step.
    if (app->states.find<base::Store>() != nullptr) name += " (store)";
    desktop.record(std::move(name));
  }

  // Writes launcher.json in the app data dir, the file set-up reads as the store.
  void write_store(const Json& content) {
    test::write_file(base::app_data_dir() / "launcher.json", base::dump_json(content));
  }
  // Reads the file back with the strict parser; a missing or malformed file surfaces through
  // value().
  Json stored() {
    return base::parse_json_strict(test::read_file(base::app_data_dir() / "launcher.json")).value();
  }

  // Another application on `on`, with this one's context and steps and the
  // states of a normal start.
  std::unique_ptr<App> fresh_app(test::FakeDesktop& on) {
    // The second app shares the recording services and context but has its own state set, so
    // setup_shell can run again from a clean start. Its steps are still recorded on this fixture's
    // desktop.
    auto other = std::make_unique<App>(on, runtime, clock);
    other->context = app->context;
    other->services = app->services;
    // These states stand in for what manage_states gives the fixture's own app.
    other->states.manage(std::make_shared<ShellState>(true));
    other->states.manage(std::make_shared<SiteVersionState>("x"));
    other->states.manage(std::make_shared<launcher::LauncherState>());
    return other;
  }

  // Fixture-wide results of the fake identity and tray steps; tests set them to failures.
  Status identity_result;
  Status tray_result;
  // Script the fake import returns; the expected init script begins with it.
  std::optional<std::string> import_script = "LEGACY;";
  // Store seen by the fake import; null until the import runs.
  base::Store* import_store = nullptr;
};

// The store holds one client and an identity. Window entries (main., splash.) are filtered out so
// only the step order is compared.
TEST_F(SetupTest, StepsRunInTheirOrder) {
  write_store({{"clients", {{"a", {{"game_dir", "/g"}}}}}, {"identity", {{"x", 1}}}});
  manage_states();
  ASSERT_TRUE(setup_shell(*app));
  const auto trace = desktop.trace();
  std::vector<std::string> steps;
  for (const auto& entry : trace) {
    if (!entry.starts_with("main.") && !entry.starts_with("splash.")) steps.push_back(entry);
  }
  // The notification action runs and fails before clients load. No pending step appears, because
  // the store has no pendingGameDir.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "presence", "notification action", R"(clients {"a":{"game_dir":"/g"}})",
                       "identity", "import", "set_default_window_icon", "create main",
                       "create splash", "autostart (store)", "tray (store)", "badge tray (store)",
                       "update loop (store)", "site watch (store)"}));
  // After creation: main's web view is hidden, the splash is on screen.
  auto main = desktop.fake("main");
  auto splash = desktop.fake("splash");
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->webview_visible);
  EXPECT_FALSE(main->controller_visible);
  EXPECT_TRUE(splash->visible);
  // The default origin gains a trailing slash in the window URL, as in ThreeFormsOfTheOrigin.
  EXPECT_EQ(main->spec_.url, "https://tolm.example/");
  EXPECT_EQ(main->spec_.min_inner_size, (platform::Size{940, 600}));
  EXPECT_EQ(splash->spec_.url, "tolm://localhost/index.html");
  EXPECT_FALSE(splash->spec_.resizable);
  EXPECT_FALSE(splash->spec_.minimizable);
  // Both windows get the same init script, led by the legacy import script.
  EXPECT_TRUE(main->spec_.init_script.starts_with("LEGACY;"));
  EXPECT_EQ(main->spec_.init_script, splash->spec_.init_script);

  // The import keeps what it found in the store that is handed over next.
  EXPECT_EQ(import_store, &app->store());

  const auto lines = log_messages();
  // The log opens with a header line, and the start message gives the origin without its trailing
  // slash.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[INFO] === журнал открыт: "));
  EXPECT_NE(std::ranges::find(lines, "[INFO] запуск оболочки, сайт: https://tolm.example"),
            lines.end());
}

// Runs the real import against a legacy game dir (gui and etc archives under the XDG data home)
// named by gamedir.json. The import stores the dir under pendingGameDir, marks migration done and
// passes the dir to LauncherState, and its script takes the place of the fake one.
TEST_F(SetupTest, StartUpRunsTheImportStepItselfWithItsStoreKeys) {
  const auto game = base::xdg_data_home() / "games" / "tolm";
  test::write_file(game / "gui" / "gui.rfs", "x");
  test::write_file(game / "etc" / "etc.rfs", "x");
  test::write_file(base::legacy_data_dir() / "gamedir.json", base::dump_json(Json(game.string())));
  app->services.import_legacy_launcher = default_shell_services().import_legacy_launcher;
  manage_states();
  ASSERT_TRUE(setup_shell(*app));

  const Json store = stored();
  EXPECT_EQ(store["legacyMigrationDone"], Json(true));
  EXPECT_EQ(store["pendingGameDir"], Json(game.string()));
  auto& launcher = app->states.get<launcher::LauncherState>();
  EXPECT_EQ(launcher.pending_game_dir, game);
  // The real import script is a function expression wrapped in parentheses, so the init script
  // begins with it.
  EXPECT_TRUE(desktop.fake("main")->spec_.init_script.starts_with("(function () {"));
  const auto lines = log_messages();
  EXPECT_NE(std::ranges::find(
                lines, "[INFO] legacy migrate: imported=0, skipped_expired=0, game_dir=true"),
            lines.end());
}

// In tray-only mode with the presence saying the icon is shown, neither window appears. The splash
// is suspended, and reveal_main_on_hide stays false, so hiding the splash will not bring up main.
TEST_F(SetupTest, TrayOnlyModeShowsNothingWhereATrayShowsTheIcon) {
  manage_states(/*tray_only=*/true);
  app->states.obtain<TrayPresence>().icon_shown = true;
  ASSERT_TRUE(setup_shell(*app));
  // Draining runs the posted tasks, so any deferred showing would already have happened before the
  // checks.
  desktop.drain();
  EXPECT_FALSE(desktop.fake("main")->visible);
  auto splash = desktop.fake("splash");
  EXPECT_FALSE(splash->visible);
  EXPECT_FALSE(splash->webview_visible);
  EXPECT_TRUE(splash->suspended);
  EXPECT_FALSE(shell_state().reveal_main_on_hide);
  const auto lines = log_messages();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[INFO] === журнал открыт: "));
  // The second line starts with the program name, and the third names the tray-only start.
  EXPECT_TRUE(lines[1].starts_with("[INFO] Tolm Project ")) << lines[1];
  EXPECT_EQ(lines[2], "[INFO] запуск по автозагрузке: режим только трей");
}

// At logon with no tray to show the icon, a start for the tray would leave
// nothing at all to find: once the tray has had its time, main is shown
// minimised on the taskbar.
TEST_F(SetupTest, TrayOnlyModeWithoutATrayIconShowsMainMinimised) {
  // icon_shown is left unset here, so after a wait main is shown minimised with its web view.
  manage_states(/*tray_only=*/true);
  ASSERT_TRUE(setup_shell(*app));
  auto main = desktop.fake("main");
  // The real one-minute deadline only bounds the polling. The wait itself goes through the fake
  // clock, which must record at least five seconds slept.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!main->visible && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    desktop.drain();
  }
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->minimized);
  EXPECT_TRUE(main->webview_visible);
  EXPECT_FALSE(desktop.fake("splash")->visible);
  EXPECT_GE(clock.slept(), std::chrono::seconds(5));
  EXPECT_TRUE(
      logged("[INFO] автозапуск: значок в трее не показан — окно свёрнуто на панель задач"));
}

TEST_F(SetupTest, TheImportRunsUntilItsFlagIsTrue) {
  // Any flag other than the JSON boolean true reruns the import: false, the string "true" and the
  // number 1. The import then writes true.
  for (const Json& flag : {Json(false), Json("true"), Json(1)}) {
    write_store({{"legacyMigrationDone", flag}});
    desktop.clear_trace();
    // Each round uses a fresh desktop and app so the windows are created anew. Steps still land on
    // the fixture's desktop, which is why its trace is cleared.
    test::FakeDesktop fresh;
    const auto second = fresh_app(fresh);
    ASSERT_TRUE(setup_shell(*second));
    const auto trace = desktop.trace();
    EXPECT_NE(std::ranges::find(trace, "import"), trace.end()) << base::dump_json(flag);
    EXPECT_EQ(stored()["legacyMigrationDone"], Json(true));
  }
  // Done: no import, and the script starts with the page script.
  desktop.clear_trace();
  // The last round left the flag true in the file, so this start skips the import and the init
  // script no longer starts with the legacy script.
  manage_states();
  ASSERT_TRUE(setup_shell(*app));
  const auto trace = desktop.trace();
  EXPECT_EQ(std::ranges::find(trace, "import"), trace.end());
  EXPECT_FALSE(desktop.fake("main")->spec_.init_script.starts_with("LEGACY;"));
}

// With no import service nothing sets the flag and the store is never saved, so launcher.json is
// not created.
TEST_F(SetupTest, WithoutAnImportTheFlagStaysUnset) {
  app->services.import_legacy_launcher = nullptr;
  manage_states();
  ASSERT_TRUE(setup_shell(*app));
  EXPECT_FALSE(app->store().has("legacyMigrationDone"));
  EXPECT_FALSE(std::filesystem::exists(base::app_data_dir() / "launcher.json"));
}

TEST_F(SetupTest, APendingGameDirOfAnotherTypeIsIgnored) {
  // pendingGameDir is passed on only as a string, so a number leaves no pending step. The done
  // flag keeps the import out of this run.
  write_store({{"pendingGameDir", 5}, {"legacyMigrationDone", true}});
  manage_states();
  ASSERT_TRUE(setup_shell(*app));
  for (const auto& entry : desktop.trace()) EXPECT_FALSE(entry.starts_with("pending")) << entry;
}

// A failed identity restore is logged as an error with the failure text appended, and set-up
// carries on.
TEST_F(SetupTest, AnIdentityThatCannotBeRestoredIsLoggedAndStartUpGoesOn) {
  write_store({{"identity", "bad"}});
  identity_result = fail("ключ повреждён");
  manage_states();
  ASSERT_TRUE(setup_shell(*app));
  const auto lines = log_messages();
  EXPECT_NE(
      std::ranges::find(lines, "[ERROR] не удалось восстановить ключ установки: ключ повреждён"),
      lines.end());
}

// Three failures stop start-up. An empty site URL stops it before any window, after logging the
// start line with the empty origin. So does a window that cannot be created, or a tray build
// failure, whose text becomes the result.
TEST_F(SetupTest, FailuresThatStopStartUp) {
  {
    ScopedEnv empty("TOLM_APP_URL", "");
    manage_states();
    auto result = setup_shell(*app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "TOLM_APP_URL должен быть валидным URL");
    EXPECT_EQ(log_messages().back(), "[INFO] запуск оболочки, сайт: ");
    EXPECT_FALSE(desktop.fake("main"));
  }
  for (const std::string label : {"main", "splash"}) {
    test::FakeDesktop fresh;
    // failing_windows makes the fresh desktop refuse the named window, and either refusal fails
    // set-up.
    fresh.failing_windows = {label};
    const auto other = fresh_app(fresh);
    EXPECT_FALSE(setup_shell(*other)) << label;
  }
  tray_result = fail("нет трея");
  test::FakeDesktop fresh;
  const auto other = fresh_app(fresh);
  auto result = setup_shell(*other);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "нет трея");
}

// A URL with a path is loaded as given. New-window requests and the top-level scope use the origin
// alone: empty scope path, same_site true, and a navigation handler installed.
TEST_F(SetupTest, ASiteUrlWithAPathIsOpenedByMain) {
  ScopedEnv url("TOLM_APP_URL", "https://site.example:8443/app/start");
  manage_states();
  std::string origin_seen;
  app->services.on_main_new_window = [&](App&, const std::string& origin,
                                         const platform::PageRequest&) { origin_seen = origin; };
  ASSERT_TRUE(setup_shell(*app));
  auto main = desktop.fake("main");
  EXPECT_EQ(main->spec_.url, "https://site.example:8443/app/start");
  // Firing main's new-window hook reveals which origin set-up bound into it.
  main->spec_.on_new_window({"https://other.example/"});
  EXPECT_EQ(origin_seen, "https://site.example:8443");
  // Main shows the site's origins only, whatever the path it starts at.
  ASSERT_TRUE(main->spec_.top_level_scope);
  EXPECT_EQ(main->spec_.top_level_scope->origin, "https://site.example:8443");
  EXPECT_EQ(main->spec_.top_level_scope->path, "");
  EXPECT_TRUE(main->spec_.top_level_scope->same_site);
  EXPECT_TRUE(main->spec_.on_navigation);
}

// Builds a RunEnvironment with cwd "/" and the fake desktop, runtime and clock. A second run with
// the same instance_folder is treated as a second launch of a running instance.
RunEnvironment environment(test::FakeDesktop& desktop, base::Runtime& runtime, base::Clock& clock,
                           const std::filesystem::path& folder, std::vector<std::string> args) {
  RunEnvironment env;
  env.args = std::move(args);
  env.cwd = "/";
  env.desktop = &desktop;
  env.runtime = &runtime;
  env.clock = &clock;
  env.instance_folder = folder;
  return env;
}

// Inside the first run's event loop the page asks shell_is_foreground, the splash is hidden, and a
// second run on the same folder returns 0 without building anything. The first instance then makes
// the splash visible again.
TEST_F(ShellTest, RunHandsTheStatesOverAndASecondLaunchToTheFirst) {
  const auto folder = temp.path() / "run" / "ru.tolm.project";
  int second_code = -1;
  std::shared_ptr<test::RecordingResponder> foreground;
  desktop.while_running = [&] {
    // The page asks; then the user starts the program again.
    foreground = desktop.invoke("splash", "tolm://localhost/index.html", "shell_is_foreground");
    auto main = desktop.fake("main");
    auto splash = desktop.fake("splash");
    ASSERT_TRUE(main && splash);
    // Hiding the splash first makes its return the proof that the hand-over arrived.
    splash->visible = false;
    test::FakeDesktop other;
    second_code = run(environment(other, runtime, clock, folder, {"tolm-launcher", "--x"}));
    EXPECT_TRUE(other.trace().empty());  // the second process built nothing
    // The listener thread posts the hand-over to the event loop.
    for (int i = 0; i < 500 && !splash->visible; ++i) {
      desktop.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(splash->visible);
  };
  EXPECT_EQ(run(environment(desktop, runtime, clock, folder, {"tolm-launcher"})), 0);
  EXPECT_EQ(second_code, 0);
  ASSERT_TRUE(foreground && foreground->settled());
  EXPECT_EQ(foreground->value(), Json(true));
}

// end_process gets the exit code before the application is torn down, so a task that kept the App
// still finds ShellState at that moment.
TEST_F(ShellTest, RunEndsTheProcessWhileTheApplicationIsStillWhole) {
  App* running = nullptr;
  std::optional<int> ended;
  bool states_there = false;
  auto env = environment(desktop, runtime, clock, temp.path() / "run" / "end", {"tolm-launcher"});
  // A task that keeps the application, as the periodic loops do.
  env.services.spawn_update_check_loop = [&](App& app) { running = &app; };
  env.end_process = [&](int code) {
    ended = code;
    // A task still running at this moment finds the application as it was.
    states_there = running != nullptr && running->states.find<ShellState>() != nullptr;
  };
  // Exiting the fake desktop with 3 makes run return 3 and pass 3 to end_process.
  desktop.while_running = [&] { desktop.exit(3); };
  EXPECT_EQ(run(std::move(env)), 3);
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(states_there);
}

// A set-up failure makes run return 1 and log the failure text on an error line.
TEST_F(ShellTest, RunStopsWithTheStartFailureText) {
  ScopedEnv empty("TOLM_APP_URL", "");
  EXPECT_EQ(run(environment(desktop, runtime, clock, temp.path() / "run" / "x", {"tolm"})), 1);
  EXPECT_EQ(log_messages().back(),
            "[ERROR] ошибка при запуске Tolm Project: TOLM_APP_URL должен быть валидным URL");
}

}  // namespace
}  // namespace tolm::shell
