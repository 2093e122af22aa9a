#include "shell/tray/unread_badge.hpp"

#include <gtest/gtest.h>

#include "desktop_service_fakes.hpp"
#include "shell/tray/notifications.hpp"
#include "shell/tray/tray_menu.hpp"
#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

const std::uint8_t kRed[4] = {0xE0, 0x35, 0x3A, 0xFF};

bool is_red(const platform::Image& image, int x, int y) {
  const auto* pixel = &image.rgba[(y * 32 + x) * 4];
  return std::equal(pixel, pixel + 4, kRed);
}

TEST(TrayBadgeImage, ADiscOfRadiusSixReplacesTheBasePixels) {
  const auto& base = tray_icon_image();
  const auto badged = tray_badge_image(base, true);
  ASSERT_EQ(badged.rgba.size(), 4096u);
  int red = 0;
  int min_x = 32, max_x = -1, min_y = 32, max_y = -1;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const float dx = x + 0.5f - 25, dy = y + 0.5f - 25;
      const bool inside = dx * dx + dy * dy <= 36;
      const std::size_t at = (y * 32 + x) * 4;
      if (inside) {
        ASSERT_TRUE(is_red(badged, x, y)) << x << "," << y;
        ++red;
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      } else {
        ASSERT_TRUE(std::equal(&badged.rgba[at], &badged.rgba[at] + 4, &base.rgba[at]))
            << x << "," << y;
      }
    }
  }
  EXPECT_EQ(red, 112);
  EXPECT_EQ(std::tie(min_x, max_x, min_y, max_y), std::make_tuple(19, 30, 19, 30));
  EXPECT_EQ(tray_badge_image(base, false), base);
}

class BadgeTest : public test::ShellTest {
 protected:
  BadgeTest() {
    manage_states();
    app->states.manage(std::make_shared<UnreadBadgeState>());
    platform::TraySpec spec;
    spec.icon = tray_icon_image();
    spec.tooltip = "Tolm Project";
    tray = std::make_shared<test::FakeTray>(std::move(spec));
  }
  std::shared_ptr<test::FakeTray> tray;
};

TEST_F(BadgeTest, OnAndOffSetTheImageAndTooltip) {
  store_badge_tray(*app, tray);
  apply_unread_badge(*app, true);
  EXPECT_EQ(tray->icon, tray_badge_image(tray_icon_image(), true));
  EXPECT_EQ(tray->tooltip, "Tolm Project — есть уведомления");
  apply_unread_badge(*app, false);
  EXPECT_EQ(tray->icon, tray_icon_image());
  EXPECT_EQ(tray->tooltip, "Tolm Project");
  EXPECT_EQ(tray->calls,
            (std::vector<std::string>{"set_icon", "set_tooltip:Tolm Project — есть уведомления",
                                      "set_icon", "set_tooltip:Tolm Project"}));
}

TEST_F(BadgeTest, ClearingDrawsOnlyOnATransition) {
  store_badge_tray(*app, tray);
  clear_unread_badge(*app);
  EXPECT_TRUE(tray->calls.empty());
  unread_badge_state(*app).unread = true;
  clear_unread_badge(*app);
  EXPECT_FALSE(unread_badge_state(*app).unread);
  EXPECT_EQ(tray->calls.size(), 2u);
  clear_unread_badge(*app);
  EXPECT_EQ(tray->calls.size(), 2u);
}

TEST_F(BadgeTest, WithoutATrayNothingIsDrawnAndFailuresAreIgnored) {
  apply_unread_badge(*app, true);
  unread_badge_state(*app).unread = true;
  clear_unread_badge(*app);
  EXPECT_FALSE(unread_badge_state(*app).unread);
  tray->fail_changes = true;
  store_badge_tray(*app, tray);
  apply_unread_badge(*app, true);
  // The tooltip is still attempted after a failed image.
  EXPECT_EQ(tray->calls.size(), 2u);
}

TEST_F(BadgeTest, ClearToastsRemovesEveryNotificationOfTheProgram) {
  clear_toasts(*app);  // no service: nothing
  auto notifications = std::make_shared<test::FakeNotifications>();
  auto state = std::make_shared<NotificationsState>();
  state->desktop = notifications;
  app->states.manage(state);
  clear_toasts(*app);
  EXPECT_EQ(notifications->calls, std::vector<std::string>{"clear_all"});
}

TEST_F(BadgeTest, BringingTheShellUpClearsTheBadgeThroughTheHooks) {
  make_windows();
  app->services.store_badge_tray = &store_built_tray;
  clear_when_shell_seen(*app);
  app->states.manage(std::make_shared<TrayState>(TrayState{tray}));
  app->services.store_badge_tray(*app);
  unread_badge_state(*app).unread = true;
  apply_unread_badge(*app, true);
  show_shell(*app);
  EXPECT_FALSE(unread_badge_state(*app).unread);
  EXPECT_EQ(tray->tooltip, "Tolm Project");
  EXPECT_EQ(tray->icon, tray_icon_image());
}

}  // namespace
}  // namespace tolm::shell
