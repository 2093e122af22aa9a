// The real launcher under the test X server against a page that pushes the
// page API past what it holds: deep menus in a tray, arguments nested too
// deep for the bridge, a dialog left open. The program lives on and every
// call is answered.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "launcher_fixture.hpp"
#include "support/loopback_server.hpp"

namespace tolm::test {
namespace {

using base::Json;

// Submenus, each holding the one before, until the launcher refuses one; the
// deepest it took goes into a tray, then out of it again.
constexpr const char* kDeepMenuPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>deep menu</title></head><body>deep<script>
PAGE_HELPERS
(async () => {
  const invoke = window.__TOLM__.core.invoke;
  const r = { made: 0 };
  let inner = null;
  for (let i = 0; i < 5000; i++) {
    const options = inner === null ? {} : { items: [inner] };
    try {
      inner = (await invoke('plugin:menu|new', { kind: 'Submenu', options })).rid;
      r.made++;
    } catch (e) {
      r.refused = String(e);
      break;
    }
  }
  const tray = await invoke('plugin:tray|new', { options: { id: 'deep', menu: inner } });
  r.setMenu = await attempt(() => invoke('plugin:tray|set_menu', { rid: tray.rid, menu: null }));
  r.popup = await attempt(() => invoke('plugin:menu|popup', { rid: inner }));
  r.name = await attempt(() => window.__TOLM__.app.getName());
  report('deep', r);
})();
</script></body></html>)HTML";

// Calls whose arguments nest deeper than the bridge reads.
constexpr const char* kDeepArgsPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>deep args</title></head><body>deep<script>
PAGE_HELPERS
const nested = (depth) => {
  let value = 1;
  for (let i = 0; i < depth; i++) value = [value];
  return value;
};
(async () => {
  const invoke = window.__TOLM__.core.invoke;
  const r = {};
  for (const depth of [100, 127, 200, 5000, 200000]) {
    r[depth] = await attempt(() => invoke('plugin:path|join', { paths: ['a'], deep: nested(depth) }));
  }
  r.name = await attempt(() => window.__TOLM__.app.getName());
  report('args', r);
})();
</script></body></html>)HTML";

// A message dialog left open while the page goes on calling; the calls start
// once the test has seen the dialog on screen.
constexpr const char* kHeldDialogPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>held dialog</title></head><body>held<script>
PAGE_HELPERS
(async () => {
  const invoke = window.__TOLM__.core.invoke;
  let settled = false;
  const held = attempt(() => invoke('plugin:dialog|message', { message: 'held', title: 'held' }))
      .then((answer) => { settled = true; return answer; });
  while (!(await (await fetch('/control')).text()).includes('go')) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const r = {};
  r.join = await attempt(() => invoke('plugin:path|join', { paths: ['a', 'b'] }));
  r.name = await attempt(() => window.__TOLM__.app.getName());
  r.settled = settled;
  report('during', r);
  report('after', await held);
})();
</script></body></html>)HTML";

// A command name of 40 Mi characters, and calls a page sends past the bridge
// global with ids it cannot hold exactly; then answers larger than a piece of
// the bridge, in one character set and in several.
constexpr const char* kLongNamePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>long name</title></head><body>long<script>
PAGE_HELPERS
(async () => {
  const invoke = window.__TOLM__.core.invoke;
  const r = {};
  const shown = (answer) => {
    const text = String(answer.err !== undefined ? answer.err : answer.ok);
    return text.length < 1000 ? answer : { length: text.length };
  };
  r.long = shown(await attempt(() => invoke('plugin:app|' + 'x'.repeat(40 << 20), {})));
  // Straight to the relay: no call to answer, and nothing runs.
  for (const id of [2 ** 53, -1, 'x'.repeat(1 << 20)]) {
    window.dispatchEvent(new CustomEvent('__tolm_bridge_call__', {
      detail: JSON.stringify({ id, cmd: 'plugin:process|exit', args: { code: 3 } }) }));
  }
  const wide = 'x'.repeat(12 << 20);
  const mixed = 'я😀\u2028'.repeat(1 << 20);
  const joined = await attempt(() => invoke('plugin:path|join', { paths: [wide] }));
  r.wide = joined.ok === wide;
  const normalized = await attempt(() => invoke('plugin:path|normalize', { path: mixed }));
  r.mixed = normalized.ok === mixed;
  r.name = await attempt(() => window.__TOLM__.app.getName());
  report('long', r);
})();
</script></body></html>)HTML";

// Large calls one after another, once the test says so: arguments of 24 MiB,
// and a path of 8 MiB whose answer is as large, ROUNDS times.
constexpr const char* kLargeCallsPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>large calls</title></head><body>large<script>
PAGE_HELPERS
(async () => {
  const invoke = window.__TOLM__.core.invoke;
  const pad = 'x'.repeat(24 << 20);
  const path = 'y'.repeat(8 << 20);
  await report('ready', true);
  while (!(await (await fetch('/control')).text()).includes('go')) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const r = [];
  for (let i = 0; i < ROUNDS; i++) {
    r.push((await attempt(() => invoke('plugin:path|join', { paths: ['a'], pad }))).ok === 'a');
    r.push((await attempt(() => invoke('plugin:path|join', { paths: [path] }))).ok === path);
  }
  report('large', r);
})();
</script></body></html>)HTML";

// The launcher's resident memory, in bytes.
std::size_t resident_bytes(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

class PageApiLimitsE2E : public LauncherE2E {
 protected:
  void serve(const char* page) {
    serve_page(site, "/", page);
    use_site(site);
  }
  Json wait_report(const std::string& name,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return LauncherE2E::wait_report(site, name, limit);
  }

  LoopbackServer site;
};

TEST_F(PageApiLimitsE2E, ADeepMenuIsRefusedAndTheTrayTakesAndDropsWhatWasMade) {
  if (IsSkipped()) return;
  serve(kDeepMenuPage);
  auto launcher = start();
  const Json deep = wait_report("deep");
  EXPECT_EQ(deep["made"], 32) << deep.dump();
  EXPECT_EQ(deep["refused"], "Меню вложены глубже 32 уровней");
  EXPECT_EQ(deep["setMenu"], Json({{"ok", nullptr}}));
  EXPECT_EQ(deep["name"], Json({{"ok", "Tolm Project"}}));
  EXPECT_TRUE(launcher->running());
}

TEST_F(PageApiLimitsE2E, EveryCallIsAnsweredHoweverDeepItsArguments) {
  if (IsSkipped()) return;
  serve(kDeepArgsPage);
  auto launcher = start();
  const Json args = wait_report("args");
  EXPECT_EQ(args["100"], Json({{"ok", "a"}}));
  const Json too_deep = {{"err", "Вызов не прочитан: слишком глубокая вложенность"}};
  EXPECT_EQ(args["127"], too_deep);
  EXPECT_EQ(args["200"], too_deep);
  EXPECT_EQ(args["5000"], too_deep);
  // Too deep for the page's own script: refused before it leaves the page.
  EXPECT_TRUE(args["200000"].contains("err")) << args.dump();
  EXPECT_EQ(args["name"], Json({{"ok", "Tolm Project"}}));
  EXPECT_TRUE(launcher->running());
}

// A name no command has, however long, is answered by its start; the
// answers larger than a piece of the bridge arrive whole.
TEST_F(PageApiLimitsE2E, ALongNameIsAnsweredByItsStartAndLargeAnswersArriveWhole) {
  if (IsSkipped()) return;
  serve(kLongNamePage);
  auto launcher = start();
  const Json r = wait_report("long");
  EXPECT_EQ(r["long"],
            Json({{"err", "Command plugin:app|" + std::string(244, 'x') + "… not found"}}))
      << r.dump().substr(0, 400);
  EXPECT_EQ(r["wide"], true);
  EXPECT_EQ(r["mixed"], true);
  EXPECT_EQ(r["name"], Json({{"ok", "Tolm Project"}}));
  EXPECT_TRUE(launcher->running());
}

// What large calls and answers took goes back to the system once they are
// answered. Under the sanitizers freed memory is held on purpose: the calls
// are still made, the memory is not judged.
TEST_F(PageApiLimitsE2E, TheMemoryOfLargeCallsGoesBack) {
  if (IsSkipped()) return;
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kRounds = 1;
#else
  constexpr std::size_t kRounds = 4;
#endif
  serve_control(site);
  serve_page(site, "/", kLargeCallsPage, {{"ROUNDS", std::to_string(kRounds)}});
  use_site(site);
  auto launcher = start();
  wait_report("ready");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::size_t before = resident_bytes(launcher->pid());
  set_control("go");
  EXPECT_EQ(wait_report("large", std::chrono::minutes(4)),
            Json(std::vector<bool>(2 * kRounds, true)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::size_t after = resident_bytes(launcher->pid());
#if defined(__SANITIZE_ADDRESS__)
  (void)before;
  (void)after;
#else
  // A few of the calls' buffers are held at once on their way; the launcher
  // before kept some 90 MB for each round.
  EXPECT_LT(after, before + (std::size_t{64} << 20)) << before << " → " << after;
#endif
  EXPECT_TRUE(launcher->running());
}

TEST_F(PageApiLimitsE2E, CallsAreAnsweredWhileADialogIsOpen) {
  if (IsSkipped()) return;
  serve_control(site);
  serve(kHeldDialogPage);
  auto launcher = start();
  ASSERT_EQ(run_command({TOLM_X11_TOOL, "wait", "title:held"}), 0) << log_text();
  set_control("go");
  const Json during = wait_report("during");
  EXPECT_EQ(during["join"], Json({{"ok", "a/b"}}));
  EXPECT_EQ(during["name"], Json({{"ok", "Tolm Project"}}));
  EXPECT_EQ(during["settled"], false);
  EXPECT_TRUE(mapped("title:held"));
  // Closed, the dialog answers its own call too.
  (void)run_command({TOLM_X11_TOOL, "keys", "title:held", "Return"});
  EXPECT_EQ(wait_report("after"), Json({{"ok", "Ok"}}));
}

}  // namespace
}  // namespace tolm::test
