// The real launcher under the test X server against hostile pages: dialogs
// opened by the dozen, listeners and payloads by the megabyte, and a frame
// of another site that sends the window elsewhere. The rest of the program
// goes on answering, and the window stays where it was.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.hpp"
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

// The site's page, holding a frame of another site; once told, it says it is
// still there.
constexpr const char* kFramedSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8">SITE_HEAD<title>site</title></head><body>site
<iframe src="FRAME_URL"></iframe><script>
PAGE_HELPERS
// A fetch under way when the frame starts its load is cancelled with it:
// asked again.
const told = async () => {
  try { return (await (await fetch('/control')).text()).includes('go'); } catch { return false; }
};
(async () => {
  while (!(await told())) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  report('still', location.href);
})();
</script></body></html>)HTML";

// The frame sends the whole window away, with no user action.
constexpr const char* kBustingFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>frame<script>
top.location = 'TARGET_URL';
</script></body></html>)HTML";

// Where the frame sends it: a page of an origin the permissions match.
constexpr const char* kTargetPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>target</title></head><body>target<script>
PAGE_HELPERS
(async () => {
  report('identity', await attempt(() => window.__TOLM__.core.invoke('launcher_get_identity')));
})();
</script></body></html>)HTML";

class PageHostileE2E : public LauncherE2E {
 protected:
  void serve(const char* page) {
    serve_page(site, "/", page);
    use_site(site);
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

// With the referrer the frame sends, and with none (the site sends no
// referrer at all).
TEST_F(PageHostileE2E, AFrameOfAnotherSiteCannotSendTheWindowAway) {
  if (IsSkipped()) return;
  for (const std::string head : {"", R"(<meta name="referrer" content="no-referrer">)"}) {
    SCOPED_TRACE(head);
    LoopbackServer frames("127.0.0.2");
    LoopbackServer target;
    accept_reports(target);
    serve_page(target, "/", kTargetPage);
    serve_page(frames, "/frame", kBustingFrame, {{"TARGET_URL", target.url("/")}});
    serve_control(site);
    set_control("wait");
    serve_page(site, "/", kFramedSitePage,
               {{"FRAME_URL", frames.url("/frame")}, {"SITE_HEAD", head}});
    use_site(site);
    auto launcher = start();
    // Refused, the load leaves its word in the log; let through, the target
    // page reports.
    const std::string refused = "начат документом другого источника, отклонён";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (log_text().find(refused) == std::string::npos && !report(target, "identity") &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(report(target, "identity"), std::nullopt);
    ASSERT_NE(log_text().find(refused), std::string::npos) << log_text();
    set_control("go");
    EXPECT_EQ(wait_report(site, "still"), Json(site.url("/")));
    EXPECT_EQ(report(target, "identity"), std::nullopt);
    launcher.reset();
    site.clear_requests();
  }
}

}  // namespace
}  // namespace tolm::test
