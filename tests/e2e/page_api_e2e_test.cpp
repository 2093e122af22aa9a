// The real launcher under the test X server: the site's pages use the
// framework's page global in main and in a game window, and get what the
// permissions give each window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/json.hpp"
#include "launcher_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace tolm::test {
namespace {

using base::Json;
namespace fs = std::filesystem;

// The site in main: app, event, window, path and a tray; then a game window.
constexpr const char* kSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>page api site</title></head><body>site<script>
PAGE_HELPERS
(async () => {
  const g = window.__TOLM__;
  const r = {};
  r.members = Object.keys(g);
  r.readOnly = (() => { try { g.app = null; } catch (e) {} return typeof g.app.getName; })();
  r.name = await attempt(() => g.app.getName());
  r.version = await attempt(() => g.app.getVersion());
  r.identifier = await attempt(() => g.app.getIdentifier());
  // A listener in main, an event emitted from main.
  let heard;
  const heardIt = new Promise((resolve) => { heard = resolve; });
  await g.event.listen('e2e-ping', (message) => heard(message.payload));
  r.emit = await attempt(() => g.event.emit('e2e-ping', { n: 1, text: 'привет' }));
  r.heard = await heardIt;
  // Events the game window addresses to main.
  await g.event.listen('from-game', (message) => report('from-game', message.payload));
  const w = g.window.getCurrentWindow();
  r.label = w.label;
  r.title = await attempt(() => w.title());
  r.resizable = await attempt(() => w.isResizable());
  r.scale = await attempt(() => w.scaleFactor());
  r.size = await attempt(async () => { const s = await w.innerSize(); return [s.width, s.height]; });
  r.windows = await attempt(async () => (await g.window.getAllWindows()).map((x) => x.label));
  r.monitors = await attempt(async () => (await g.window.availableMonitors()).length);
  r.appData = await attempt(() => g.path.appDataDir());
  r.join = await attempt(() => g.path.join('a', '..', 'b', 'c.txt'));
  r.tray = await attempt(async () => (await g.tray.TrayIcon.new({ id: 'e2e-tray', tooltip: 'E2E' })).id);
  r.store = await attempt(async () => (await g.store.load('settings.json')).get('k'));
  r.autostart = await attempt(() => g.autostart.isEnabled());
  report('main', r);
  report('open', await attempt(() => tolmapp.openGameWindow('chess')));
})();
</script></body></html>)HTML";

// The game page: the core of the API answers; dialogs and process do not.
constexpr const char* kGamePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>game</title></head><body>game<script>
PAGE_HELPERS
(async () => {
  const g = window.__TOLM__;
  const r = {};
  r.members = Object.keys(g);
  r.shellGlobals = [typeof window.tolmapp, typeof window.TOLM_DESKTOP];
  r.name = await attempt(() => g.app.getName());
  r.label = g.window.getCurrentWindow().label;
  // The site's tray is not the game's to find.
  r.tray = await attempt(() => g.tray.TrayIcon.getById('e2e-tray'));
  r.dialog = await attempt(() => g.dialog.message('x'));
  r.exit = await attempt(() => g.process.exit(7));
  r.notify = await attempt(() => g.notification.sendNotification('x'));
  r.emitTo = await attempt(() => g.event.emitTo('main', 'from-game', { score: 3 }));
  report('game', r);
})();
</script></body></html>)HTML";

// Each test serves the site's main page and the chess game page from one loopback server and
// points the launcher at it.
class PageApiE2E : public LauncherE2E {
 protected:
  void SetUp() override {
    LauncherE2E::SetUp();
    // The base skips without DISPLAY; nothing is served then.
    if (IsSkipped()) return;
    serve_page(site, "/", kSitePage);
    // The game page sits on the same server, so its reports arrive where wait_report looks.
    serve_page(site, "/game-host/chess", kGamePage);
    // This sets TOLM_APP_URL in env, which start() passes to the launcher, so it has to come
    // before start().
    use_site(site);
  }

  // The base's wait_report bound to this site, with its 60 s limit.
  Json wait_report(const std::string& name) { return LauncherE2E::wait_report(site, name); }
  // The tool's exit code: 0 on success, -1 if it could not start or ran past 60 s.
  int x11(const std::string& command, const std::string& role) {
    return run_command({TOLM_X11_TOOL, command, role});
  }

  // A member, so the server keeps answering until the fixture is destroyed, after the launcher
  // object in the test body.
  LoopbackServer site;
};

TEST_F(PageApiE2E, TheSiteUsesThePageGlobalAndAGameWindowGetsOnlyTheCore) {
  auto launcher = start();
  // Main and game are both expected to show this same list, so the game's limits show up as
  // refused calls, not as missing members.
  const Json members = {"app",           "core",   "dpi",       "event",  "image",
                        "menu",          "mocks",  "path",      "tray",   "webview",
                        "webviewWindow", "window", "autostart", "dialog", "notification",
                        "process",       "store",  "updater"};

  // Each call the page makes is compared as {"ok": value} or {"err": message}.
  const Json main = wait_report("main");
  EXPECT_EQ(main["members"], members);
  // Assigning g.app = null left it in place: its getName is still a function.
  EXPECT_EQ(main["readOnly"], "function");
  EXPECT_EQ(main["name"], Json({{"ok", "Tolm Project"}}));
  EXPECT_EQ(main["version"], Json({{"ok", "0.1.16"}}));
  EXPECT_EQ(main["identifier"], Json({{"ok", "ru.tolm.project"}}));
  EXPECT_EQ(main["emit"], Json({{"ok", nullptr}}));
  // The payload emitted from main came back to main's listener whole, Cyrillic text included.
  EXPECT_EQ(main["heard"], Json({{"n", 1}, {"text", "привет"}}));
  EXPECT_EQ(main["label"], "main");
  EXPECT_EQ(main["title"], Json({{"ok", "Tolm Project"}}));
  EXPECT_EQ(main["resizable"], Json({{"ok", true}}));
  EXPECT_EQ(main["scale"], Json({{"ok", 1.0}}));
  // With scale 1.0 the inner size is 1280 by 800.
  EXPECT_EQ(main["size"], Json({{"ok", {1280, 800}}}));
  // The splash window is still listed beside main.
  EXPECT_EQ(main["windows"], Json({{"ok", {"main", "splash"}}}));
  EXPECT_EQ(main["monitors"], Json({{"ok", 1}}));
  // Derived from the fixture's own folder, so it ends in XDG_DATA_HOME/ru.tolm.project under the
  // test's temporary folder.
  EXPECT_EQ(main["appData"], Json({{"ok", env.at("XDG_DATA_HOME") + "/ru.tolm.project"}}));
  // The '..' cancels the 'a': a, .., b, c.txt joins to b/c.txt.
  EXPECT_EQ(main["join"], Json({{"ok", "b/c.txt"}}));
  EXPECT_EQ(main["tray"], Json({{"ok", "e2e-tray"}}));
  // The store and autostart members are present in main, but their commands are refused there.
  EXPECT_EQ(main["store"], Json({{"err", "Command plugin:store|get not allowed by ACL"}}));
  EXPECT_EQ(main["autostart"],
            Json({{"err", "Command plugin:autostart|is_enabled not allowed by ACL"}}));
  // The site's request to open the chess game window succeeded.
  EXPECT_EQ(wait_report("open"), Json({{"ok", nullptr}}));

  const Json game = wait_report("game");
  EXPECT_EQ(game["members"], members);
  // Neither tolmapp nor TOLM_DESKTOP exists in the game window.
  EXPECT_EQ(game["shellGlobals"], Json({"undefined", "undefined"}));
  EXPECT_EQ(game["name"], Json({{"ok", "Tolm Project"}}));
  // The game window's label is the game name prefixed with "game-".
  EXPECT_EQ(game["label"], "game-chess");
  // The site's tray cannot be found from the game: the lookup answers null rather than failing.
  EXPECT_EQ(game["tray"], Json({{"ok", nullptr}}));
  EXPECT_EQ(game["dialog"], Json({{"err", "Command plugin:dialog|message not allowed by ACL"}}));
  EXPECT_EQ(game["exit"], Json({{"err", "Command plugin:process|exit not allowed by ACL"}}));
  EXPECT_EQ(game["notify"],
            Json({{"err", "Command plugin:notification|notify not allowed by ACL"}}));
  // An event the game addresses to main is allowed, and the report below shows that main's
  // listener received it.
  EXPECT_EQ(game["emitTo"], Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_report("from-game"), Json({{"score", 3}}));

  // The game window's refused exit left the program running.
  EXPECT_TRUE(launcher->running());
  // Every window wears the project's icon.
  EXPECT_TRUE(eventually([&] { return x11("mapped", "game-chess") == 0; }));
  // The splash and game windows are checked for the project's icon through the X11 tool.
  EXPECT_EQ(x11("icon", "splash"), 0);
  EXPECT_EQ(x11("icon", "game-chess"), 0);
  // The log is read after the checks above, so it holds the lines from both windows.
  const std::string log = log_text();
  EXPECT_NE(log.find("[INFO] tray: значок e2e-tray создан окном main"), std::string::npos) << log;
  EXPECT_EQ(log.find("значок окна не загружен"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolm::test
