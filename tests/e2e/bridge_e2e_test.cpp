// The command bridge on real web views: calls from pages, answers from the
// event loop and from other threads, channel messages in their order, the
// packaged pages' scheme, and a window without the bridge.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "shell/gtk/gtk_desktop.hpp"
#include "shell/web_scripts.hpp"
#include "support/loopback_server.hpp"

namespace tolm::platform {
namespace {

using base::Json;

// The page reports everything through a final 'done' call, whose arguments handle stores under the
// window's label for expect_page_results. Without the bridge global it only sets its title and
// makes no call.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const r = {};
  const core = window.__TOLM__ && window.__TOLM__.core;
  if (!core) { document.title = 'no bridge'; return; }
  const seen = [];
  const channel = new core.Channel((message) => seen.push(message));
  try { r.answer = await core.invoke('progress', { channel, text: 'привет ✓' }); } catch (e) { r.answer = 'rejected: ' + e; }
  r.seen = seen;
  try { await core.invoke('fail', {}); } catch (e) { r.rejected = e; r.rejectedType = typeof e; }
  r.echo = await core.invoke('echo', { nested: [1, 'two', null, { three: 3.5 }] });
  // A lone surrogate cannot be sent as UTF-8; the call is still answered.
  r.surrogate = await core.invoke('echo', { text: 'a\uD800b' });
  // A call of several pieces arrives whole, pairs and letters across their
  // seams included.
  const big = 'я😀'.repeat(100000) + 'x'.repeat(300000);
  r.large = (await core.invoke('echo', { big })).big === big;
  await core.invoke('done', r);
})();
</script></body></html>)HTML";

// A call left unanswered, then a new document in the window; the new one
// sets a trap on the method the bridge script once looked calls up with,
// and the old call is answered only then.
constexpr const char* kFirstDocument = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const core = window.__TOLM__.core;
  const channel = new core.Channel(() => {});
  core.invoke('slow', { channel });
  // Answered after the slow call was taken.
  await core.invoke('echo', {});
  location.href = '/second.html';
})();
</script></body></html>)HTML";

// Replacing Map.prototype.get means any lookup the bridge script makes in this document records
// 'get' and hands back the fake, whose resolve, reject and onmessage also record themselves. An
// empty caught shows that the late answer and message never touched this document.
constexpr const char* kSecondDocument = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
const caught = [];
const fake = { resolve: () => caught.push('resolved'), reject: () => caught.push('rejected'),
               used: [], onmessage: () => caught.push('message') };
Map.prototype.get = function (key) { caught.push('get'); return fake; };
(async () => {
  const core = window.__TOLM__.core;
  // The old call's answer and message go out before this call's answer.
  const late = await core.invoke('answer-slow', {});
  await core.invoke('done', { late, caught });
})();
</script></body></html>)HTML";

// One desktop per test. handle records each call in calls and keeps each window's 'done' arguments
// in results; when expected_results windows have reported, it ends the loop with 0.
class BridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTK web views need an X display, so without DISPLAY the test is skipped instead of failing.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)";
    // The third test builds its own desktop with a different relay, and must set the handler and
    // page scripts again.
    desktop = make_gtk_desktop({std::string(shell::web_script("bridge.js")),
                                std::string(shell::web_script("bridge_relay.js"))});
    desktop->set_invoke_handler([this](InvokeCall call) { handle(std::move(call)); });
    // The page global that carries the bridge's `core`.
    desktop->set_page_scripts({std::string(shell::web_script("global_core.js"))});
  }
  void TearDown() override {
    // Threads started by 'progress' are joined here; a std::thread still joinable when it is
    // destroyed calls std::terminate.
    for (auto& thread : threads) thread.join();
  }

  // Each command is answered at most once by this code, and a command not listed below gets no
  // answer.
  void handle(InvokeCall call) {
    // The transport leaves the arguments to the bridge to read.
    if (auto read = read_invoke_args(call.message); !read) {
      // A call whose arguments cannot be read is rejected before it is recorded, so it never
      // appears in calls; the oversized-message test counts on that.
      call.responder->reject(unread_call_text(read.error()));
      return;
    }
    const InvokeMessage& m = call.message;
    {
      std::lock_guard lock(mutex);
      calls.push_back(m.window_label + " " + m.command + " " + m.page_url +
                      (m.top_level ? " top" : " frame"));
    }
    if (m.command == "progress") {
      // Answered from another thread, as a task command is.
      const std::uint64_t id = m.channel_ids.at(0);
      const Json text = m.args.at("text");
      threads.emplace_back([responder = call.responder, id, text] {
        // The three sends go out in order before the resolve, and the page expects seen to hold
        // exactly these three, n 1 to 3.
        for (int i = 1; i <= 3; ++i) (void)responder->send(id, Json{{"n", i}, {"text", text}});
        responder->resolve(Json("finished"));
        // Nothing more reaches the page once the call is settled.
        (void)responder->send(id, Json{{"n", 4}});
      });
    } else if (m.command == "slow") {
      std::lock_guard lock(mutex);
      // Kept under the mutex because 'answer-slow' reads it from a later call of another document
      // in the same window.
      slow = call.responder;
      slow_channel = m.channel_ids.at(0);
    } else if (m.command == "answer-slow") {
      std::shared_ptr<InvokeResponder> old;
      {
        std::lock_guard lock(mutex);
        // exchange clears the stored responder, so only the first 'answer-slow' finds the old
        // call.
        old = std::exchange(slow, nullptr);
      }
      if (old) {
        (void)old->send(slow_channel, Json("late message"));
        old->resolve(Json("late answer"));
      }
      // The answer is the page's late value: true only if the slow call was still held and has
      // just been answered.
      call.responder->resolve(Json(old != nullptr));
    } else if (m.command == "fail") {
      // The rejection is a plain string, and the page checks that it arrives as typeof 'string'.
      call.responder->reject("Операция отменена");
    } else if (m.command == "echo") {
      call.responder->resolve(m.args);
    } else if (m.command == "done") {
      std::lock_guard lock(mutex);
      // Keyed by window label, so a second 'done' from the same window overwrites the first.
      results[m.window_label] = m.args;
      call.responder->resolve(Json(nullptr));
      // exit(0) is called from inside the handler; run returns 0 only when every expected window
      // has reported.
      if (results.size() == expected_results) desktop->exit(0);
    }
  }

  // Only label, url and a 400 by 300 inner size are set; the last test also clears bridge on the
  // returned spec.
  WindowSpec spec(std::string label, std::string url) {
    WindowSpec s;
    s.label = std::move(label);
    s.url = std::move(url);
    s.inner_size = {400, 300};
    return s;
  }

  // Runs the loop until every page has reported, or a minute has passed.
  Result<int> run(std::function<Status()> ready) {
    // Exit code 3 marks the one-minute timeout, which the tests tell apart from the 0 of a normal
    // finish.
    const guint timeout = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          static_cast<Desktop*>(data)->exit(3);
          return G_SOURCE_REMOVE;
        },
        desktop.get());
    auto code = desktop->run(std::move(ready));
    // After a timeout the source has already removed itself by returning G_SOURCE_REMOVE;
    // otherwise it is removed here so it cannot fire later.
    if (!code || *code != 3) g_source_remove(timeout);
    return code;
  }

  std::unique_ptr<Desktop> desktop;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<std::string, Json> results;
  // Number of distinct window labels whose 'done' ends the loop; the first test raises it to 2.
  std::size_t expected_results = 1;
  std::vector<std::thread> threads;
  std::shared_ptr<InvokeResponder> slow;
  std::uint64_t slow_channel = 0;
};

// seen must hold n 1 to 3 and nothing more, since the fourth send follows the resolve.
void expect_page_results(const Json& r) {
  EXPECT_EQ(r["answer"], Json("finished"));
  EXPECT_EQ(base::dump_json(r["seen"]),
            R"([{"n":1,"text":"привет ✓"},{"n":2,"text":"привет ✓"},{"n":3,"text":"привет ✓"}])");
  EXPECT_EQ(r["rejected"], Json("Операция отменена"));
  EXPECT_EQ(r["rejectedType"], Json("string"));
  EXPECT_EQ(base::dump_json(r["echo"]), R"({"nested":[1,"two",null,{"three":3.5}]})");
  EXPECT_EQ(r["surrogate"], Json({{"text", "a\uFFFDb"}}));
  EXPECT_EQ(r["large"], Json(true));
}

TEST_F(BridgeE2E, PagesOfTheSiteAndOfThePackagedSchemeCallAndGetAnswers) {
  test::LoopbackServer site;
  site.serve("/page.html", kPage, "text/html; charset=utf-8");
  // Only /page.html is served from the packaged scheme; any other path gets nullopt.
  desktop->set_asset_provider([](std::string_view path) -> std::optional<Asset> {
    if (path != "/page.html") return std::nullopt;
    return Asset{"text/html", kPage};
  });
  expected_results = 2;
  // The windows are created once the loop is up; an error returned here ends run with that error,
  // which ASSERT_TRUE then prints.
  auto code = run([&]() -> Status {
    if (auto w = desktop->create_window(spec("site", site.url("/page.html"))); !w)
      return std::unexpected(w.error());
    if (auto w = desktop->create_window(spec("packaged", packaged_page_url("/page.html"))); !w) {
      return std::unexpected(w.error());
    }
    return {};
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << "the pages did not report in time";
  ASSERT_EQ(results.size(), 2u);
  expect_page_results(results["site"]);
  expect_page_results(results["packaged"]);
  std::lock_guard lock(mutex);
  EXPECT_NE(std::ranges::find(calls, "site progress " + site.url("/page.html") + " top"),
            calls.end());
  EXPECT_NE(std::ranges::find(calls, "packaged progress tolm://localhost/page.html top"),
            calls.end());
}

TEST_F(BridgeE2E, ALateAnswerDoesNotReachTheDocumentThatReplacedTheCaller) {
  test::LoopbackServer site;
  site.serve("/first.html", kFirstDocument, "text/html; charset=utf-8");
  site.serve("/second.html", kSecondDocument, "text/html; charset=utf-8");
  auto code = run([&]() -> Status {
    if (auto w = desktop->create_window(spec("site", site.url("/first.html"))); !w) {
      return std::unexpected(w.error());
    }
    return {};
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << "the second document did not report in time";
  // late true shows the old responder was still held and answered; an empty caught shows none of
  // it reached the new document.
  EXPECT_EQ(results["site"], Json({{"late", true}, {"caught", Json::array()}}));
}

// A relay that sends more than the relay ever does in one message: the call
// is refused from its head alone, the message never converted whole.
TEST_F(BridgeE2E, AMessageLongerThanTheRelayEverSendsIsRefusedFromItsHead) {
  // This relay pads only echo messages with 2 << 20 = 2,097,152 spaces after the arguments, so the
  // final 'done' still goes through.
  desktop = make_gtk_desktop({std::string(shell::web_script("bridge.js")), R"JS(
(() => {
  const handler = window.webkit.messageHandlers.tolm;
  window.addEventListener('__tolm_bridge_call__', (event) => {
    const call = JSON.parse(event.detail);
    const head = { id: call.id, cmd: call.cmd, origin: location.protocol + '//' + location.host,
                   top: true };
    const pad = call.cmd === 'echo' ? ' '.repeat(2 << 20) : '';
    handler.postMessage(JSON.stringify(head) + '\n' + JSON.stringify(call.args) + pad);
  }, true);
})();
)JS"});
  // The handler and page scripts set in SetUp belonged to the desktop just replaced.
  desktop->set_invoke_handler([this](InvokeCall call) { handle(std::move(call)); });
  desktop->set_page_scripts({std::string(shell::web_script("global_core.js"))});
  test::LoopbackServer site;
  site.serve("/page.html", R"HTML(<!doctype html><html><body><script>
(async () => {
  const core = window.__TOLM__.core;
  let refused;
  try { await core.invoke('echo', { a: 1 }); } catch (e) { refused = e; }
  await core.invoke('done', { refused });
})();
</script></body></html>)HTML",
             "text/html; charset=utf-8");
  auto code = run([&]() -> Status {
    if (auto w = desktop->create_window(spec("site", site.url("/page.html"))); !w) {
      return std::unexpected(w.error());
    }
    return {};
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << "the page did not report in time";
  EXPECT_EQ(results["site"], Json({{"refused", "Вызов не прочитан"}}));
  std::lock_guard lock(mutex);
  // Zero echo entries in calls shows the refused call never reached the part of handle that
  // records calls.
  EXPECT_EQ(std::ranges::count_if(
                calls, [](const std::string& c) { return c.find(" echo ") != std::string::npos; }),
            0);
}

TEST_F(BridgeE2E, AWindowWithoutTheBridgeHasNoWayToCall) {
  test::LoopbackServer site;
  site.serve("/page.html", kPage, "text/html; charset=utf-8");
  // Held outside the lambda so the window lives until run returns.
  std::shared_ptr<Window> window;
  auto code = run([&]() -> Status {
    WindowSpec s = spec("game-x", site.url("/page.html"));
    s.bridge = false;
    s.on_page_load = [&](PageLoad event, const std::string&) {
      if (event != PageLoad::finished) return;
      // Give the page's script its turn, then end.
      g_timeout_add(
          500,
          [](gpointer data) -> gboolean {
            static_cast<Desktop*>(data)->exit(0);
            return G_SOURCE_REMOVE;
          },
          desktop.get());
    };
    auto created = desktop->create_window(s);
    if (!created) return std::unexpected(created.error());
    window = *created;
    return {};
  });
  // run returns 0 from the timer above, or 3 if the page never finishes loading; either way calls
  // must stay empty.
  ASSERT_TRUE(code);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace tolm::platform
