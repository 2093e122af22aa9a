// The notification module over the shell's notification service: shown at
// once, listed while on screen, removed on request, clicks to the page.
#include "shell/page_api/notification_api.hpp"

#include <gtest/gtest.h>

#include "desktop_service_fakes.hpp"
#include "page_api_fixture.hpp"
#include "shell/tray/notifications.hpp"

namespace tolm::shell {
namespace {

using base::Json;

// Fixture that registers a NotificationsState whose desktop is the fake service; the member
// initializer creates the service before the constructor body runs.
class NotificationApiTest : public test::PageApiTest {
 protected:
  NotificationApiTest() {
    auto state = std::make_shared<NotificationsState>();
    state->desktop = service;
    app->states.manage(std::move(state));
  }
  std::shared_ptr<test::FakeNotifications> service = std::make_shared<test::FakeNotifications>();
};

TEST_F(NotificationApiTest, ShownNotificationsAreActiveUntilClosedOrRemoved) {
  // notify answers null and takes id 1; show with id 40 answers 40; the batch's A and B take 2 and
  // 3. Each is tagged "page-<id>" in the "tolm-hub" group.
  EXPECT_EQ(ok("plugin:notification|notify", {{"options", {{"title", "Привет"}, {"body", "Мир"}}}}),
            Json(nullptr));
  EXPECT_EQ(ok("plugin:notification|show", {{"options", {{"title", "Второе"}, {"id", 40}}}}), 40);
  ok("plugin:notification|batch",
     {{"notifications", {{{"title", "A"}}, {{"title", "B"}, {"extra", {{"k", 1}}}}}}});
  ASSERT_EQ(service->shown.size(), 4u);
  EXPECT_EQ(service->shown[0].group, "tolm-hub");
  EXPECT_EQ(service->shown[0].tag, "page-1");
  EXPECT_EQ(service->shown[0].title, "Привет");
  EXPECT_EQ(service->shown[0].body, "Мир");
  EXPECT_EQ(service->shown[1].tag, "page-40");
  const Json active = ok("plugin:notification|get_active");
  ASSERT_EQ(active.size(), 4u);
  // A missing extra is listed as an empty object.
  EXPECT_EQ(active[0],
            Json({{"id", 1}, {"title", "Привет"}, {"body", "Мир"}, {"extra", Json::object()}}));
  // In the order of the ids.
  EXPECT_EQ(active[2]["id"], 3);
  EXPECT_EQ(active[2]["extra"], Json({{"k", 1}}));

  // Closed by the desktop: gone from the list.
  service->shown[0].on_closed();
  // Removed by the page: gone from the screen and the list.
  ok("plugin:notification|remove_active", {{"notifications", {40, {{"id", 2}}}}});
  EXPECT_NE(std::ranges::find(service->calls, "remove:tolm-hub/page-40"), service->calls.end());
  EXPECT_NE(std::ranges::find(service->calls, "remove:tolm-hub/page-2"), service->calls.end());
  std::vector<int> left;
  for (const auto& n : ok("plugin:notification|get_active")) left.push_back(n["id"].get<int>());
  EXPECT_EQ(left, (std::vector<int>{3}));
}

TEST_F(NotificationApiTest, AClickBringsTheShellUpAndReachesTheListeners) {
  // The listener's channel is 61, and clicks arrive as actionPerformed.
  ok("plugin:notification|register_listener",
     {{"event", "actionPerformed"}, {"handler", channel(61)}});
  ok("plugin:notification|show", {{"options", {{"title", "T"}, {"id", 7}}}});
  // Clears earlier trace entries so the focus check sees only what the click did.
  desktop.clear_trace();
  // The activation is only queued; nothing reaches the page until the event loop is drained.
  service->shown.back().on_activated();
  // Only handed over to the event loop.
  EXPECT_TRUE(pushed("main").empty());
  // Draining runs the queued work: the splash window is focused and one message goes to channel
  // 61.
  desktop.drain();
  const auto trace = desktop.trace();
  EXPECT_NE(std::ranges::find(trace, "splash.focus"), trace.end());
  const auto messages = pushed("main");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, 61u);
  // The payload carries the "default" action and the notification's view, with the missing body
  // shown as an empty string.
  EXPECT_EQ(messages[0].second["payload"],
            Json({{"actionId", "default"},
                  {"notification",
                   {{"id", 7}, {"title", "T"}, {"body", ""}, {"extra", Json::object()}}}}));
}

TEST_F(NotificationApiTest, PermissionIsGrantedAndNothingIsPending) {
  // Permission is always reported as granted, nothing is ever pending, and cancel and
  // register_action_types are accepted and answer null.
  EXPECT_EQ(ok("plugin:notification|is_permission_granted"), true);
  EXPECT_EQ(ok("plugin:notification|request_permission"), "granted");
  EXPECT_EQ(ok("plugin:notification|permission_state"), "granted");
  EXPECT_EQ(ok("plugin:notification|check_permissions"), "granted");
  EXPECT_EQ(ok("plugin:notification|get_pending"), Json::array());
  EXPECT_EQ(ok("plugin:notification|cancel", {{"notifications", {1, 2}}}), Json(nullptr));
  EXPECT_EQ(ok("plugin:notification|register_action_types", {{"types", {{{"id", "chat"}}}}}),
            Json(nullptr));
}

TEST_F(NotificationApiTest, ChannelsAreKeptForPagesThatUseThem) {
  ok("plugin:notification|create_channel", {{"channel", {{"id", "chat"}, {"name", "Чат"}}}});
  ok("plugin:notification|create_channel",
     {{"channel", {{"id", "news"}, {"name", "Новости"}, {"description", "d"}}}});
  // Channels are listed in creation order, and description appears only when it was given.
  EXPECT_EQ(ok("plugin:notification|list_channels"),
            Json({{{"id", "chat"}, {"name", "Чат"}},
                  {{"id", "news"}, {"name", "Новости"}, {"description", "d"}}}));
  ok("plugin:notification|delete_channel", {{"id", "chat"}});
  EXPECT_EQ(ok("plugin:notification|list_channels").size(), 1u);
  // A channel without name is refused by the argument check, with its standard text.
  EXPECT_EQ(error("plugin:notification|create_channel", {{"channel", {{"id", "x"}}}}),
            "invalid args `name` for command `plugin:notification|create_channel`: command "
            "plugin:notification|create_channel missing required key name");
}

TEST_F(NotificationApiTest, AFailedShowIsReportedAndNotListed) {
  service->show_error = "нет сервера уведомлений";
  // A failing service is reported with a prefix on its own message, and the notification is not
  // listed as active.
  EXPECT_EQ(error("plugin:notification|show", {{"options", {{"title", "T"}}}}),
            "Уведомление не показано: нет сервера уведомлений");
  EXPECT_EQ(ok("plugin:notification|get_active"), Json::array());
  // A missing title is refused by the argument check before the service is reached.
  EXPECT_EQ(error("plugin:notification|show", {{"options", {{"body", "b"}}}}),
            "invalid args `title` for command `plugin:notification|show`: command "
            "plugin:notification|show missing required key title");
}

}  // namespace
}  // namespace tolm::shell
