// The real launcher under the test X server against hostile pages: dialogs
// opened by the dozen, listeners, payloads and events by the megabyte and the
// thousand, and frames that send the window elsewhere or open pages in it.
// The rest of the program goes on answering, and the window stays where it
// was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.hpp"
#include "forward_proxy.hpp"
#include "launcher_fixture.hpp"
#include "support/loopback_server.hpp"

namespace tolm::test {
namespace {

using base::Json;

// Seventy message dialogs at once, none answered; then a command that runs in
// the background.
constexpr const char* kDialogFloodPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>dialogs</title></head><body>dialogs<script>
PAGE_HELPERS
(async () => {
  const invoke = window.__TOLM__.core.invoke;
  const r = { refused: 0 };
  let enough;
  const refusedEnough = new Promise((resolve) => { enough = resolve; });
  for (let i = 0; i < 70; i++) {
    invoke('plugin:dialog|message', { message: 'flood ' + i, title: 'flood' }).catch((e) => {
      r.text = String(e);
      if (++r.refused >= 68) enough();
    });
  }
  await refusedEnough;
  r.background = await attempt(() => invoke('hide_splash', { force: false }));
  report('dialogs', r);
})();
</script></body></html>)HTML";

// Listeners until the launcher refuses one, then a payload too large and a
// small one.
constexpr const char* kEventFloodPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>events</title></head><body>events<script>
PAGE_HELPERS
(async () => {
  const ipc = window.__TOLM_IPC__;
  const r = { listening: 0 };
  let got = 0;
  let all;
  const allGot = new Promise((resolve) => { all = resolve; });
  const onEvent = (message) => {
    r.last = message;
    if (++got === r.listening) all();
  };
  for (let i = 0; i < 1000; i++) {
    const answer = await attempt(() => ipc.invoke('plugin:event|listen',
        { event: 'flood', handler: new ipc.Channel(onEvent, true) }));
    if (answer.err) { r.refused = answer.err; break; }
    r.listening++;
  }
  r.big = await attempt(() => ipc.invoke('plugin:event|emit',
      { event: 'flood', payload: 'x'.repeat(300 * 1024) }));
  r.small = await attempt(() => ipc.invoke('plugin:event|emit',
      { event: 'flood', payload: { n: 1 } }));
  await allGot;
  r.got = got;
  report('events', r);
})();
</script></body></html>)HTML";

// The site's page, holding a frame that fills the window; it brings main on
// screen, then follows the test's word: "redirect" sends the page itself
// away through the site's redirect, "go" has it say where it is.
constexpr const char* kFramedSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8">SITE_HEAD<title>site</title></head><body style="margin:0">site
<iframe style="position:fixed;left:0;top:0;width:100%;height:100%;border:0" src="FRAME_URL">
</iframe><script>
PAGE_HELPERS
// A fetch under way when a load starts is cancelled with it: asked again.
const control = async () => {
  try { return await (await fetch('/control')).text(); } catch { return ''; }
};
(async () => {
  await tolmapp.hideSplash();
  let redirected = false;
  for (;;) {
    const text = await control();
    if (text.includes('redirect') && !redirected) {
      redirected = true;
      location.href = '/redirect';
    }
    if (text.includes('fail') && !redirected) {
      redirected = true;
      location.href = '/broken';
    }
    if (text.includes('go')) {
      report('still', location.href);
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
})();
</script></body></html>)HTML";

// The frame sends the whole window away, with no user action.
constexpr const char* kBustingFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8">FRAME_HEAD</head><body>frame<script>
top.location = 'TARGET_URL';
</script></body></html>)HTML";

// A frame that is one large link to the target, for the window as a whole,
// without a referrer: what the user clicks in it.
constexpr const char* kLinkFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body style="margin:0">
<a style="display:block;width:100vw;height:100vh" href="TARGET_URL" target="_top"
   rel="noreferrer">link</a><script>
fetch('/report?name=frame-ready');
</script></body></html>)HTML";

// A frame that asks for the site's pages in new windows and in the window as
// a whole, in the three ways a page can, with no user action; each of those
// pages redirects.
constexpr const char* kOpeningFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>frame
<a id="link" href="SITE/link" target="_blank">link</a>
<form id="form" method="POST" action="SITE/form" target="_top">
<input name="token" value="x"></form><script>
const pause = () => new Promise((resolve) => setTimeout(resolve, 300));
(async () => {
  window.open('SITE/open');
  await pause();
  document.getElementById('link').click();
  await pause();
  document.getElementById('form').submit();
})();
</script></body></html>)HTML";

// Where the window is sent: a page of an origin the permissions match.
constexpr const char* kTargetPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>target</title></head><body>target<script>
PAGE_HELPERS
(async () => {
  report('identity', await attempt(() => window.__TOLM__.core.invoke('launcher_get_identity')));
})();
</script></body></html>)HTML";

// Twenty pairs of events sent without waiting, 250 KiB then a few bytes, to
// the page's own listener; then a game window that floods, and, once the test
// says so, a command that runs as a task.
constexpr const char* kEventOrderPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>events</title></head><body>events<script>
PAGE_HELPERS
(async () => {
  const core = window.__TOLM__.core;
  const seen = [];
  await core.invoke('plugin:event|listen',
      { event: 'pair', handler: new core.Channel((m) => seen.push(m.payload.n), true) });
  const big = 'x'.repeat(250 * 1024);
  const sent = [];
  for (let i = 0; i < 20; i++) {
    sent.push(core.invoke('plugin:event|emit', { event: 'pair', payload: { n: 2 * i, big } }));
    sent.push(core.invoke('plugin:event|emit', { event: 'pair', payload: { n: 2 * i + 1 } }));
  }
  await Promise.all(sent);
  report('order', seen);
  await tolmapp.openGameWindow('flood');
  while (!(await (await fetch('/control')).text()).includes('go')) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  // A call the event loop answers, then one that runs as a task: both wait
  // for the loop to reach them; the task, then, only for a thread of the pool.
  const started = performance.now();
  const loop = core.invoke('plugin:path|join', { paths: ['a'] })
      .then(() => performance.now() - started);
  const answer = await attempt(() => core.invoke('launcher_check_files',
      { clientKey: 'e2e', full: false, channel: new core.Channel(() => {}) }));
  const task = performance.now() - started;
  report('task', { answer, loop: await loop, task });
})();
</script></body></html>)HTML";

// 20,000 events of 1 KiB to the game page's own listener, none awaited.
constexpr const char* kFloodingGamePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>flood</title></head><body>flood<script>
PAGE_HELPERS
(async () => {
  const core = window.__TOLM__.core;
  await core.invoke('plugin:event|listen',
      { event: 'flood', handler: new core.Channel(() => {}, true) });
  const payload = 'y'.repeat(1024);
  const r = { ok: 0, refused: 0 };
  const sent = [];
  for (let i = 0; i < 20000; i++) {
    sent.push(core.invoke('plugin:event|emit', { event: 'flood', payload }).then(
        () => { r.ok++; }, (e) => { r.refused++; r.text = String(e); }));
  }
  report('flooding', true);
  await Promise.all(sent);
  report('flood', r);
})();
</script></body></html>)HTML";

// A page that says where it is, to the server it came from.
constexpr const char* kArrivedPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>arrived</title></head><body>arrived<script>
PAGE_HELPERS
report('arrived', location.pathname);
</script></body></html>)HTML";

// The site's page as it is on the network (its host name reached through
// the test's proxy), under a policy that sends no referrer, holding a frame;
// it moves itself once the test says so. No command is allowed to a site on
// plain http: none is called.
constexpr const char* kNetworkSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><meta name="referrer" content="no-referrer"><title>site</title>
</head><body>site<iframe src="FRAME_URL"></iframe><script>
const control = async () => {
  try { return await (await fetch('/control')).text(); } catch { return ''; }
};
(async () => {
  while (!(await control()).includes('own')) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  location.href = '/own';
})();
</script></body></html>)HTML";

// A frame that asks for twenty pages of another site in new windows as soon
// as it is loaded, and twenty more at the user's click anywhere in it.
constexpr const char* kOpeningDozensFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body style="margin:0">
<div style="width:100vw;height:100vh">frame</div><script>
const open = (tag) => { for (let i = 0; i < 20; i++) window.open('OTHER/' + tag + i); };
open('load');
document.addEventListener('click', () => open('click'));
fetch('/report?name=frame-ready');
</script></body></html>)HTML";

// A frame that follows twenty links of another site into new windows, with no
// user action.
constexpr const char* kLinkingDozensFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
for (let i = 0; i < 20; i++) {
  const link = document.createElement('a');
  link.href = 'OTHER/game' + i;
  link.target = '_blank';
  document.body.appendChild(link);
  link.click();
}
fetch('/report?name=game-frame-ready');
</script></body></html>)HTML";

// The site's page holding a frame that fills it, and a game window whose page
// holds another.
constexpr const char* kGameWithFramePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>game</title></head><body>game
<iframe src="FRAME_URL"></iframe></body></html>)HTML";

// A frame that is one large link for the window as a whole, to an address of
// the frame's making (a page of its own as a blob) or the one given.
constexpr const char* kTopLinkFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body style="margin:0">
<a id="link" style="display:block;width:100vw;height:100vh" target="_top">link</a><script>
const page = '<!doctype html><title>launcher</title><script>fetch("FRAMES/report?name=blob")<' +
    '/script>a page of the frame';
const target = 'TARGET_URL';
document.getElementById('link').href = target === 'blob'
    ? URL.createObjectURL(new Blob([page], { type: 'text/html' })) : target;
fetch('/report?name=frame-ready');
</script></body></html>)HTML";

// How much longer than a call the event loop answers main's task call may
// take while a game window floods the launcher with events: generous for a
// loaded machine under the sanitizers, far under the wait behind the flood's
// deliveries (5 to 13 s in the release build, when they held the pool's threads).
constexpr std::chrono::milliseconds kTaskCallBound{3000};

class PageHostileE2E : public LauncherE2E {
 protected:
  void serve(const char* page) {
    serve_page(site, "/", page);
    use_site(site);
  }
  // Clicks in main until `done` holds; false when it never does.
  bool click_main_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      (void)run_command({TOLM_X11_TOOL, "click", "main"});
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return true;
  }
  std::size_t log_count(const std::string& text) {
    const std::string log = log_text();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  LoopbackServer site;
};

TEST_F(PageHostileE2E, DialogsAWindowLeavesOpenAreFewAndBackgroundCommandsGoOn) {
  if (IsSkipped()) return;
  serve(kDialogFloodPage);
  auto launcher = start();
  const Json dialogs = wait_report(site, "dialogs");
  EXPECT_EQ(dialogs["refused"], 68) << dialogs.dump();
  EXPECT_EQ(dialogs["text"], "Слишком много открытых диалогов");
  EXPECT_EQ(dialogs["background"], Json({{"ok", nullptr}}));
  EXPECT_TRUE(launcher->running());
}

TEST_F(PageHostileE2E, ListenersAndPayloadsAreCappedAndEachListenerGetsTheEvent) {
  if (IsSkipped()) return;
  serve(kEventFloodPage);
  auto launcher = start();
  const Json events = wait_report(site, "events");
  EXPECT_EQ(events["listening"], 256) << events.dump().substr(0, 2000);
  EXPECT_EQ(events["refused"], "Слишком много слушателей событий в окне: не больше 256");
  EXPECT_EQ(events["big"], Json({{"err", "Данные события больше 262144 байт"}}));
  EXPECT_EQ(events["small"], Json({{"ok", nullptr}}));
  EXPECT_EQ(events["got"], 256);
  EXPECT_EQ(events["last"]["event"], "flood");
  EXPECT_EQ(events["last"]["payload"], Json({{"n", 1}}));
  EXPECT_TRUE(launcher->running());
}

// A frame, with the referrer it sends and without one, cannot send main away:
// to another origin (even one of the same site, as two ports of one host
// are), not at all; to another page of the site, not when the request names
// another origin as its starter.
TEST_F(PageHostileE2E, AFrameCannotSendTheWindowAway) {
  if (IsSkipped()) return;
  const std::string no_referrer = R"(<meta name="referrer" content="no-referrer">)";
  struct Case {
    const char* name;
    std::string frames_host;
    std::string site_head;
    std::string frame_head;
    bool to_the_site;  // the target is another page of the site
    std::string refused;
  };
  const std::string outside = "вне сайта отклонён";
  const Case cases[] = {
      {"another site's frame", "127.0.0.2", "", "", false, outside},
      {"another site's frame, the site sending no referrer", "127.0.0.2", no_referrer, "", false,
       outside},
      {"a frame of the same site, neither sending a referrer", "127.0.0.1", no_referrer,
       no_referrer, false, outside},
      {"another site's frame, to another page of the site", "127.0.0.2", "", "", true,
       "начат не документом окна, отклонён"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer frames(c.frames_host);
    LoopbackServer target;
    accept_reports(target);
    serve_page(target, "/", kTargetPage);
    serve_page(site, "/target", kTargetPage);
    const std::string target_url = c.to_the_site ? site.url("/target") : target.url("/");
    serve_page(frames, "/frame", kBustingFrame,
               {{"TARGET_URL", target_url}, {"FRAME_HEAD", c.frame_head}});
    serve_control(site);
    set_control("wait");
    serve_page(site, "/", kFramedSitePage,
               {{"FRAME_URL", frames.url("/frame")}, {"SITE_HEAD", c.site_head}});
    use_site(site);
    auto launcher = start();
    // Refused, the load leaves its word in the log; let through, the target
    // page reports.
    const auto reported = [&] { return report(target, "identity") || report(site, "identity"); };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (log_text().find(c.refused) == std::string::npos && !reported() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(reported());
    EXPECT_NE(log_text().find("переход на " + target_url), std::string::npos) << log_text();
    EXPECT_NE(log_text().find(c.refused), std::string::npos);
    set_control("go");
    EXPECT_EQ(wait_report(site, "still"), Json(site.url("/")));
    EXPECT_FALSE(reported());
    launcher.reset();
    site.clear_requests();
    std::filesystem::remove(log_path());
  }
}

// The user's click on a link of a frame that sends no referrer, for the
// window as a whole, to a page main may not show: the page opens in the
// browser, and main stays where it was.
TEST_F(PageHostileE2E, AClickInAFrameOpensAPageOutsideTheSiteInTheBrowser) {
  if (IsSkipped()) return;
  LoopbackServer frames("127.0.0.2");
  LoopbackServer target;
  accept_reports(frames);
  accept_reports(target);
  serve_page(target, "/", kTargetPage);
  // Another host name than the site's: another site, which the permissions
  // still let call the program.
  const std::string target_url = "http://localhost:" + std::to_string(target.port()) + "/";
  serve_page(frames, "/frame", kLinkFrame, {{"TARGET_URL", target_url}});
  serve_control(site);
  serve_page(site, "/", kFramedSitePage, {{"FRAME_URL", frames.url("/frame")}, {"SITE_HEAD", ""}});
  use_site(site);
  install_browser_stand_in();
  auto launcher = start();
  wait_report(frames, "frame-ready");
  ASSERT_TRUE(eventually([&] { return mapped("main") && !mapped("splash"); }));
  const auto opened = [&] {
    return read_text(opened_path()).find(target_url) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!opened() && !report(target, "identity")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log_text();
    (void)run_command({TOLM_X11_TOOL, "click", "main"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(report(target, "identity"), std::nullopt);
  EXPECT_TRUE(eventually(opened));
  EXPECT_NE(
      log_text().find("[INFO] main: переход на " + target_url + " вне сайта открыт в браузере"),
      std::string::npos)
      << log_text();
  set_control("go");
  EXPECT_EQ(wait_report(site, "still"), Json(site.url("/")));
  EXPECT_EQ(report(target, "identity"), std::nullopt);
}

// A frame of another origin asks for pages of the site in new windows and in
// the window as a whole (the site's redirect leads on to a page outside it):
// main opens none of them. Nor does the site's own redirect take main away.
TEST_F(PageHostileE2E, AFrameCannotOpenTheSitesPagesInMainNorARedirectTakeItAway) {
  if (IsSkipped()) return;
  LoopbackServer frames("127.0.0.2");
  LoopbackServer target;
  accept_reports(target);
  serve_page(target, "/", kTargetPage);
  const std::string target_url = "http://localhost:" + std::to_string(target.port()) + "/";
  const auto redirect = [&](const Request&) {
    return Response{302, "", {{"Location", target_url}}};
  };
  for (const char* path : {"/redirect", "/open", "/link", "/form"}) site.on_get(path, redirect);
  serve_page(frames, "/frame", kOpeningFrame, {{"SITE", site.url()}});
  serve_control(site);
  serve_page(site, "/", kFramedSitePage, {{"FRAME_URL", frames.url("/frame")}, {"SITE_HEAD", ""}});
  use_site(site);
  auto launcher = start();
  // One refusal for each of window.open, the link and the form.
  for (const char* path : {"/open", "/link", "/form"}) {
    const std::string refused =
        "[WARN] main: новое окно " + site.url(path) + " просил не документ сайта, отклонено";
    EXPECT_TRUE(eventually([&] {
      return log_text().find(refused) != std::string::npos || report(target, "identity");
    })) << path
        << "\n"
        << log_text();
  }
  for (const char* path : {"/open", "/link", "/form"}) EXPECT_EQ(site.count(path), 0u) << path;
  // The page's own move, made right after an answer of the program (whose
  // script counts as the user's action), may go to the browser instead.
  set_control("redirect");
  EXPECT_TRUE(eventually([&] {
    return log_text().find("main: переход на " + target_url + " вне сайта ") != std::string::npos ||
           report(target, "identity");
  })) << log_text();
  set_control("redirect go");
  EXPECT_EQ(wait_report(site, "still"), Json(site.url("/")));
  EXPECT_EQ(report(target, "identity"), std::nullopt);
  EXPECT_EQ(target.count("/"), 0u);
}

// A site on the network (its host names reached through the test's proxy,
// where no fetch metadata says who asked for a page) under a policy that
// sends no referrer: a frame of another host of the same site sends main to
// a page of the site, which main does not show, since the site's own page
// did not start it; the page's own move still goes.
TEST_F(PageHostileE2E, AFrameOfTheSameSiteCannotSendTheWindowAwayFromASiteOnTheNetwork) {
  if (IsSkipped()) return;
  LoopbackServer games;
  ForwardProxy proxy({{"www.tolm.example", site.port()}, {"games.tolm.example", games.port()}});
  const std::string site_url = "http://www.tolm.example";
  serve_page(games, "/frame", kBustingFrame,
             {{"TARGET_URL", site_url + "/target"},
              {"FRAME_HEAD", R"(<meta name="referrer" content="no-referrer">)"}});
  serve_page(site, "/target", kArrivedPage);
  serve_page(site, "/own", kArrivedPage);
  serve_control(site);
  serve_page(site, "/", kNetworkSitePage, {{"FRAME_URL", "http://games.tolm.example/frame"}});
  accept_reports(site);
  env["TOLM_APP_URL"] = site_url + "/";
  env["http_proxy"] = proxy.url();
  auto launcher = start();
  const std::string refused =
      "[WARN] окно main: переход на " + site_url + "/target начат не документом окна, отклонён";
  EXPECT_TRUE(eventually(
      [&] { return log_text().find(refused) != std::string::npos || report(site, "arrived"); },
      std::chrono::seconds(90)))
      << log_text();
  EXPECT_EQ(report(site, "arrived"), std::nullopt) << log_text();
  set_control("own");
  EXPECT_EQ(wait_report(site, "arrived"), Json("/own"));
  EXPECT_EQ(log_count("начат не документом окна"), 1u) << log_text();
}

// Frames of another origin, in main and in a game window, ask for pages of
// another site in new windows by the dozen: without the user's click none
// opens in the browser, each refusal logged; with one, a few a minute.
TEST_F(PageHostileE2E, PagesOpenInTheBrowserOnlyOnTheUsersClickAndAFewAMinute) {
  if (IsSkipped()) return;
  LoopbackServer frames("127.0.0.2");
  LoopbackServer other;
  accept_reports(frames);
  const std::string other_url = "http://localhost:" + std::to_string(other.port());
  serve_page(frames, "/frame", kOpeningDozensFrame, {{"OTHER", other_url}});
  serve_page(frames, "/game-frame", kLinkingDozensFrame, {{"OTHER", other_url}});
  serve_page(site, "/game-host/frames", kGameWithFramePage,
             {{"FRAME_URL", frames.url("/game-frame")}});
  serve_control(site);
  serve_page(
      site, "/", kFramedSitePage,
      {{"FRAME_URL", frames.url("/frame")},
       {"SITE_HEAD", "<script>setTimeout(() => tolmapp.openGameWindow('frames'), 0);</script>"}});
  use_site(site);
  install_browser_stand_in();
  auto launcher = start();
  wait_report(frames, "frame-ready");
  wait_report(frames, "game-frame-ready");
  const std::string refused = "не открыт в браузере: без действия пользователя";
  EXPECT_TRUE(eventually([&] { return log_count(refused) >= 40; })) << log_text();
  EXPECT_EQ(log_count("[WARN] main: " + other_url + "/load"), 20u);
  EXPECT_EQ(log_count("[WARN] game-frames: " + other_url + "/game"), 20u);
  EXPECT_EQ(read_text(opened_path()), "");
  // The user's click: twenty asked, a few opened.
  const auto opened = [&] {
    const std::string text = read_text(opened_path());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  ASSERT_TRUE(eventually([&] { return mapped("main"); }));
  EXPECT_TRUE(click_main_until([&] { return opened() > 0; })) << log_text();
  EXPECT_TRUE(eventually([&] { return log_count("больше 5 страниц за минуту") >= 15; }))
      << log_text();
  EXPECT_EQ(opened(), 5u) << read_text(opened_path());
  EXPECT_TRUE(launcher->running());
}

// The user's click in a frame of another origin, on a link for the window as
// a whole to a document that is no web page of the site: a page of the
// frame's making, the packaged splash page, an address with a user name in
// it. Main shows none of them, nor WebKit's error page: its page stays. A
// blank page becomes main's document before anything can refuse it: the
// splash covers it at once with its retry; and so a page of the site that
// fails to load.
TEST_F(PageHostileE2E, MainShowsOnlyTheSitesWebPagesAndAFailedLoadBringsTheSplashWithItsRetry) {
  if (IsSkipped()) return;
  struct Case {
    const char* name;
    std::string target;  // "blob": a page the frame makes; "fail": the site's own broken page
    std::string logged;  // once the click is taken
    bool retry;          // the splash comes back with its retry
    bool stays;          // main still shows the site's page
  };
  const std::string site_at = "http://user@127.0.0.1:" + std::to_string(site.port()) + "/in";
  const Case cases[] = {
      {"a page of the frame's making", "blob", "[WARN] main: документ blob:", false, true},
      {"the packaged splash page", "tolm://localhost/index.html",
       "[WARN] main: документ tolm://localhost/index.html не показан", false, true},
      {"an address with a user name", site_at, "вне сайта", false, true},
      {"a blank page", "about:blank", "main page load failed: about:blank", true, false},
      {"a page of the site that fails to load", "fail", "main page load failed: ", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer frames("127.0.0.2");
    accept_reports(frames);
    serve_page(frames, "/frame", kTopLinkFrame,
               {{"TARGET_URL", c.target}, {"FRAMES", frames.url()}});
    // However often WebKit asks again.
    for (int i = 0; i < 10; ++i) site.add_fault("/broken", Fault::reset());
    serve_control(site);
    set_control("wait");
    serve_page(site, "/", kFramedSitePage,
               {{"FRAME_URL", frames.url("/frame")}, {"SITE_HEAD", ""}});
    use_site(site);
    install_browser_stand_in();
    auto launcher = start();
    wait_report(frames, "frame-ready");
    ASSERT_TRUE(eventually([&] { return mapped("main") && !mapped("splash"); }));
    const auto taken = [&] { return log_text().find(c.logged) != std::string::npos; };
    if (c.target == "fail") {
      set_control("fail");
      EXPECT_TRUE(eventually(taken)) << log_text();
    } else {
      EXPECT_TRUE(click_main_until(taken)) << log_text();
    }
    EXPECT_EQ(page_report(frames, "blob"), std::nullopt);
    if (c.retry) {
      EXPECT_TRUE(eventually([&] { return mapped("splash"); })) << log_text();
      EXPECT_NE(log_text().find("повтор предложен сразу"), std::string::npos) << log_text();
    }
    if (c.stays) {
      set_control("go");
      EXPECT_EQ(wait_report(site, "still"), Json(site.url("/"))) << log_text();
    }
    launcher.reset();
    site.clear_requests();
    site.clear_faults();
    std::filesystem::remove(log_path());
  }
}

// Events a page does not wait for arrive in the order sent, a large one
// before a small one; a game window's flood of them is refused past its
// queue, and main's commands that run as tasks are answered meanwhile.
TEST_F(PageHostileE2E, EventsArriveInOrderAndAFloodOfThemHoldsUpNoCommand) {
  if (IsSkipped()) return;
  serve_page(site, "/game-host/flood", kFloodingGamePage);
  serve_control(site);
  serve(kEventOrderPage);
  auto launcher = start();
  Json order = Json::array();
  for (int n = 0; n < 40; ++n) order.push_back(n);
  EXPECT_EQ(wait_report(site, "order"), order);
  wait_report(site, "flooding");
  set_control("go");
  const Json task = wait_report(site, "task");
  EXPECT_TRUE(task["answer"].contains("ok") || task["answer"].contains("err")) << task.dump();
  // Once the loop reached it, the task was answered at once, in machine
  // terms: a task that waited behind the flood's deliveries waited seconds
  // more. Far under that on any machine, however busy its loop.
  EXPECT_LT(task["task"].get<double>() - task["loop"].get<double>(), kTaskCallBound.count())
      << task.dump();
  const Json flood = wait_report(site, "flood");
  EXPECT_GT(flood["refused"].get<int>(), 0) << flood.dump();
  EXPECT_EQ(flood["ok"].get<int>() + flood["refused"].get<int>(), 20000);
  EXPECT_EQ(flood["text"], "Слишком много событий в очереди окна: не больше 256");
  EXPECT_TRUE(launcher->running());
}

}  // namespace
}  // namespace tolm::test
