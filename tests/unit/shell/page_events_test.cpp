// Events between pages: listeners in windows, emit to all, emit_to one
// window, removal, and listeners forgotten with their document.
#include "shell/page_api/page_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "page_api_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;

class PageEventsTest : public test::PageApiTest {
 protected:
  // Registers a listener whose handler is channel `id`, and returns the listener id the native
  // side assigned.
  std::uint64_t listen(const std::string& label, const std::string& event, std::uint64_t id) {
    const Json answer =
        ok_in(label, "plugin:event|listen", {{"event", event}, {"handler", channel(id)}});
    EXPECT_TRUE(answer.is_number_unsigned()) << answer.dump();
    return answer.get<std::uint64_t>();
  }
};

// main and the game window get pushes to their channels 101 and 201, each tagged with its own
// listener id. splash listens only to "other", so it gets nothing.
TEST_F(PageEventsTest, AnEmittedEventReachesEveryListenerOfItsNameInEveryWindow) {
  const auto in_main = listen("main", "ping", 101);
  const auto in_game = listen(test::kGameLabel, "ping", 201);
  listen("splash", "other", 301);
  EXPECT_EQ(ok_in("main", "plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}),
            Json(nullptr));
  // The emitting window's own listener too.
  EXPECT_EQ(pushed("main"),
            (std::vector<std::pair<std::uint64_t, Json>>{
                {101, {{"event", "ping"}, {"id", in_main}, {"payload", {{"n", 1}}}}}}));
  EXPECT_EQ(pushed(test::kGameLabel),
            (std::vector<std::pair<std::uint64_t, Json>>{
                {201, {{"event", "ping"}, {"id", in_game}, {"payload", {{"n", 1}}}}}}));
  EXPECT_TRUE(pushed("splash").empty());
}

TEST_F(PageEventsTest, EmitToReachesOnlyTheAddressedWindow) {
  listen("main", "ping", 101);
  const auto in_game = listen(test::kGameLabel, "ping", 201);
  // Only the game window's listener fires; the payload that was left out arrives as null.
  ok_in("main", "plugin:event|emit_to", {{"target", test::kGameLabel}, {"event", "ping"}});
  EXPECT_TRUE(pushed("main").empty());
  EXPECT_EQ(pushed(test::kGameLabel),
            (std::vector<std::pair<std::uint64_t, Json>>{
                {201, {{"event", "ping"}, {"id", in_game}, {"payload", nullptr}}}}));
  // A window nobody listens in, or that does not exist: nothing, no error.
  EXPECT_EQ(ok_in("main", "plugin:event|emit_to", {{"target", "nowhere"}, {"event", "ping"}}),
            Json(nullptr));
}

// pushed() reads every script a window has evaluated, so counts are cumulative. After main's own
// unlisten, the second emit leaves the count at 1.
TEST_F(PageEventsTest, UnlistenRemovesOnlyTheCallersOwnListener) {
  const auto id = listen("main", "ping", 101);
  // Another window cannot remove it.
  ok_in(test::kGameLabel, "plugin:event|unlisten", {{"event", "ping"}, {"eventId", id}});
  ok_in("main", "plugin:event|emit", {{"event", "ping"}});
  EXPECT_EQ(pushed("main").size(), 1u);
  ok_in("main", "plugin:event|unlisten", {{"event", "ping"}, {"eventId", id}});
  ok_in("main", "plugin:event|emit", {{"event", "ping"}});
  EXPECT_EQ(pushed("main").size(), 1u);
}

TEST_F(PageEventsTest, ANewDocumentOrAClosedWindowDropsItsListeners) {
  listen("main", "ping", 101);
  listen(test::kGameLabel, "ping", 201);
  ASSERT_TRUE(desktop.fake("main")->reload());
  ASSERT_TRUE(desktop.fake(test::kGameLabel)->destroy());
  // Reloading main and destroying the game window together leave no listeners registered.
  EXPECT_EQ(app->states.obtain<EventListeners>().size(), 0u);
  ok_in("splash", "plugin:event|emit", {{"event", "ping"}});
  EXPECT_TRUE(pushed("main").empty());
}

TEST_F(PageEventsTest, EventNamesAreChecked) {
  // Rejected names: empty, a space, a trailing newline, a quote, and 257 characters. The same
  // message comes from both emit and listen.
  for (const std::string& name :
       std::vector<std::string>{"", "a b", "ping\n", "tolm:shell-wake'", std::string(257, 'a')}) {
    EXPECT_EQ(error("plugin:event|emit", {{"event", name}}), "Недопустимое имя события: " + name);
    EXPECT_EQ(error("plugin:event|listen", {{"event", name}, {"handler", channel(1)}}),
              "Недопустимое имя события: " + name);
  }
  for (const std::string& name :
       std::vector<std::string>{"a", "tolm:ready", "game/score_2-x", std::string(256, 'a')}) {
    EXPECT_TRUE(check_event_name(name)) << name;
  }
}

TEST_F(PageEventsTest, AppListenersAreKeptAndRemovedTheSameWay) {
  // App listeners return an unsigned id like event listeners, and face the same name check.
  const Json id = ok("plugin:app|register_listener", {{"event", "back"}, {"handler", channel(5)}});
  ASSERT_TRUE(id.is_number_unsigned());
  EXPECT_EQ(ok("plugin:app|remove_listener", {{"event", "back"}, {"id", id}}), Json(nullptr));
  EXPECT_EQ(error("plugin:app|register_listener", {{"event", "a b"}, {"handler", channel(5)}}),
            "Недопустимое имя события: a b");
}

// Each window's deliveries run in the order queued, one at a time, the
// windows taking turns; past the bound a window's next one is refused.
TEST(EmitQueuesTest, AWindowsEmitsRunInOrderInTurnWithOthersAndPastTheBoundAreRefused) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran;
  bool released = false;
  const auto record = [&](std::string name) {
    return [&, name = std::move(name)] {
      std::lock_guard lock(mutex);
      ran.push_back(name);
      changed.notify_all();
    };
  };
  EmitQueues queues;
  // g0 blocks until `released`, so it holds the game window's turn. Waiting until it has run makes
  // the later adds count as queued, not running.
  ASSERT_TRUE(queues.add(test::kGameLabel, [&] {
    std::unique_lock lock(mutex);
    ran.emplace_back("g0");
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !ran.empty(); }));
  }
  // The running g0 does not count toward the bound: 256 more fit, and the 257th is refused.
  for (std::size_t i = 1; i <= kMaxQueuedEmits; ++i) {
    ASSERT_TRUE(queues.add(test::kGameLabel, record("g" + std::to_string(i))));
  }
  const auto refused = queues.add(test::kGameLabel, record("refused"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Слишком много событий в очереди окна: не больше 256");
  // Another window's queue is its own.
  ASSERT_TRUE(queues.add("main", record("m1")));
  ASSERT_TRUE(queues.add("main", record("m2")));
  {
    std::unique_lock lock(mutex);
    released = true;
    changed.notify_all();
    // g0, 256 queued game tasks and two main ones: kMaxQueuedEmits + 3 in all.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return ran.size() == kMaxQueuedEmits + 3; }));
  }
  // m1 waits until g0 ends, so only one delivery runs at a time. The windows then alternate (m1,
  // g1, m2), and once main is empty the game window runs g2 to g256 in order.
  std::vector<std::string> expected = {"g0", "m1", "g1", "m2"};
  for (std::size_t i = 2; i <= kMaxQueuedEmits; ++i) expected.push_back("g" + std::to_string(i));
  EXPECT_EQ(ran, expected);
}

}  // namespace
}  // namespace tolm::shell
