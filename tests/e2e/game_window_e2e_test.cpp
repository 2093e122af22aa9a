// The real launcher opens a game window from the page, with a recording
// stand-in as the desktop's default browser.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.hpp"
#include "launcher_fixture.hpp"

namespace tolm::test {
namespace {

using base::Json;
namespace fs = std::filesystem;

// The site's start page: the page globals open a game window twice and post a
// form to another site.
constexpr const char* kSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>site</title></head><body>site<script>
PAGE_HELPERS
(async () => {
  console.error('e2e console', { n: 1 });
  console.warn(new Error('boom'));
  report('globals', { desktop: window.TOLM_DESKTOP, target: window.TOLM_TARGET_URL,
                      app: typeof tolmapp, launcher: typeof tolmlauncher });
  report('first', await attempt(() => tolmapp.openGameWindow(' Chess-2 ')));
  report('second', await attempt(() => tolmapp.openGameWindow('chess-2')));
  report('bad', await attempt(() => tolmapp.openGameWindow('../main')));
  report('form', await attempt(() => tolmapp.openExternalForm('FOREIGN/pay',
      { 'a&b': '<"x">' })));
})();
</script></body></html>)HTML";

// The game page: the framework's page global, not the shell's page globals;
// the message handler out of its reach; a frame of another origin loads in
// it; then it tries to leave for another site, which goes to the browser.
constexpr const char* kGamePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Шахматы</title></head><body>game
<script>
PAGE_HELPERS
let handler = 'none';
try { window.webkit.messageHandlers.tolm.postMessage('{}'); handler = 'sent'; }
catch (e) { handler = e.name; }
report('game', { bridge: typeof window.__TOLM__, app: typeof window.tolmapp,
                 desktop: typeof window.TOLM_DESKTOP, handler });
// Bound before the frame exists, and the move waits for the report, so a slow
// machine cannot lose either.
let frameSeen = false;
function frameLoaded() {
  if (frameSeen) return;
  frameSeen = true;
  report('frame-loaded', true).finally(() => {
    location.href = 'FOREIGN/outside';
    setTimeout(() => {
      report('still-here', location.pathname).finally(() => {
        // A form of the site's own pages goes to the main window, unsent.
        document.getElementById('account').submit();
        setTimeout(() => report('still-here-after-post', location.pathname), 1500);
      });
    }, 1500);
  });
}
</script>
<iframe id="f" onload="frameLoaded()" src="FOREIGN/frame.html"></iframe>
<form id="account" method="POST" action="/account?from=game#top"><input name="token" value="secret"></form>
</body></html>)HTML";

constexpr const char* kOutsidePage = R"HTML(<!doctype html><body>outside<script>
fetch('/report?name=outside-loaded');
</script></body>)HTML";

// A game page holding a frame of another origin that sends the game window to
// a page of the site outside the game host; and that page, which reports
// wherever it loads.
constexpr const char* kFramedGamePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>game</title></head><body>game
<iframe src="FOREIGN/bust.html"></iframe></body></html>)HTML";
constexpr const char* kBustingGameFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8">FRAME_HEAD</head><body>frame<script>
top.location = 'SITE/elsewhere';
</script></body></html>)HTML";
constexpr const char* kElsewherePage = R"HTML(<!doctype html><body>elsewhere<script>
fetch('/report?name=elsewhere');
</script></body>)HTML";

class GameWindowE2E : public LauncherE2E {
 protected:
  void SetUp() override {
    LauncherE2E::SetUp();
    if (IsSkipped()) return;
    // Another host name: another origin.
    const std::string foreign = "http://localhost:" + std::to_string(foreign_server.port());
    serve_page(site, "/", kSitePage, {{"FOREIGN", foreign}});
    serve_page(site, "/game-host/chess-2", kGamePage, {{"FOREIGN", foreign}});
    serve_page(foreign_server, "/frame.html", "<!doctype html><body>frame</body>");
    serve_page(foreign_server, "/outside", kOutsidePage);
    accept_reports(foreign_server);
    use_site(site);
    install_browser_stand_in();
  }

  LoopbackServer site;
  LoopbackServer foreign_server;
};

TEST_F(GameWindowE2E, ThePageOpensAGameWindowWithoutShellGlobalsWhoseForeignLinksGoToTheBrowser) {
  auto launcher = start();

  EXPECT_EQ(wait_report(site, "globals"), Json({{"desktop", true},
                                                {"target", site.url("/")},
                                                {"app", "object"},
                                                {"launcher", "object"}}));
  EXPECT_EQ(wait_report(site, "first"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_report(site, "second"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_report(site, "bad"), Json({{"err", "Некорректный идентификатор игры"}}));
  EXPECT_TRUE(eventually([&] { return mapped("game-chess-2"); }));

  // The game page has the framework's global, not the shell's page globals.
  EXPECT_EQ(wait_report(site, "game"), Json({{"bridge", "object"},
                                             {"app", "undefined"},
                                             {"desktop", "undefined"},
                                             {"handler", "TypeError"}}));
  // A frame of another origin loads inside the game page; the page's own
  // move to another site goes to the browser and the game page stays.
  EXPECT_EQ(wait_report(site, "frame-loaded"), Json(true));
  EXPECT_EQ(wait_report(site, "still-here"), Json("/game-host/chess-2"));
  EXPECT_FALSE(report(foreign_server, "outside-loaded").has_value());
  // Decided before the request: the other site never heard of it.
  for (const auto& request : foreign_server.requests()) EXPECT_NE(request.path, "/outside");
  EXPECT_EQ(wait_report(site, "still-here-after-post"), Json("/game-host/chess-2"));
  for (const auto& request : site.requests()) {
    EXPECT_FALSE(request.method == "POST") << request.target;
  }
  ASSERT_TRUE(eventually([&] { return site.count("/account") > 0; }));  // main went there

  // The form went to the browser as a private page, escaped byte for byte.
  EXPECT_EQ(wait_report(site, "form"), Json({{"ok", nullptr}}));
  const std::string foreign = "http://localhost:" + std::to_string(foreign_server.port());
  ASSERT_TRUE(eventually([&] { return fs::exists(form_copy()); }));
  EXPECT_EQ(read_text(form_copy()),
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Redirect…</title></head>"
            "<body><form id=\"f\" method=\"POST\" action=\"" +
                foreign +
                "/pay\"><input type=\"hidden\" name=\"a&amp;b\" value=\"&lt;&quot;x&quot;&gt;\" "
                "/>\n<noscript><button type=\"submit\">Continue</button></noscript></form>"
                "<script>document.getElementById('f').submit();</script></body></html>");
  ASSERT_TRUE(eventually(
      [&] { return read_text(opened_path()).find(foreign + "/outside\n") != std::string::npos; }));
  const std::string opened = read_text(opened_path());
  // A local page reaches the handler as its path.
  const std::string work_dir =
      env.at("XDG_CACHE_HOME") + "/ru.tolm.project/tolmgve/tolm-external-form-";
  EXPECT_NE(opened.find(work_dir), std::string::npos) << opened;
  EXPECT_EQ(opened.find("frame.html"), std::string::npos) << opened;

  const std::string log = log_text();
  EXPECT_NE(
      log.find("[INFO] open_game_window: created game-chess-2 → " + site.url("/game-host/chess-2")),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] open_game_window: focus existing game-chess-2"), std::string::npos);
  // The page's console reaches the log, an error with its name and message.
  EXPECT_NE(log.find("[ERROR] console.error [main] / | e2e console {\"n\":1}"), std::string::npos);
  EXPECT_NE(log.find("[WARN] console.warn [main] / | Error: boom"), std::string::npos);
  EXPECT_NE(log.find("[INFO] game window page load finished: " + site.url("/game-host/chess-2")),
            std::string::npos);
  // Page addresses reach the log without query and fragment.
  EXPECT_NE(log.find("[INFO] game window link → main: " + site.url("/account") + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("from=game"), std::string::npos);
}

// The game window hands main only what its own page asked for: a frame of
// another origin inside it, with its referrer or without one, sends neither
// the game window nor main to the site's other pages.
TEST_F(GameWindowE2E, AFrameInsideTheGameCannotSendMainToAPageOfTheSite) {
  const std::string foreign = "http://localhost:" + std::to_string(foreign_server.port());
  serve_page(site, "/", R"(<!doctype html><body>site<script>tolmapp.openGameWindow('framed');
             </script></body>)");
  serve_page(site, "/game-host/framed", kFramedGamePage, {{"FOREIGN", foreign}});
  serve_page(site, "/elsewhere", kElsewherePage);
  for (const std::string head : {"", R"(<meta name="referrer" content="no-referrer">)"}) {
    SCOPED_TRACE(head);
    serve_page(foreign_server, "/bust.html", kBustingGameFrame,
               {{"SITE", site.url()}, {"FRAME_HEAD", head}});
    auto launcher = start();
    const std::string refused = "[WARN] game window: " + site.url("/elsewhere") +
                                " просил не документ игры, в main не передан";
    ASSERT_TRUE(eventually([&] {
      return log_text().find(refused) != std::string::npos || report(site, "elsewhere");
    })) << log_text();
    EXPECT_EQ(report(site, "elsewhere"), std::nullopt);
    EXPECT_NE(log_text().find(refused), std::string::npos) << log_text();
    EXPECT_EQ(site.count("/elsewhere"), 0u);
    EXPECT_EQ(log_text().find("game window link → main"), std::string::npos);
    launcher.reset();
    site.clear_requests();
    // The next run's log starts empty.
    std::filesystem::remove(log_path());
  }
}

}  // namespace
}  // namespace tolm::test
